// The string parsers: the number test, the one- and three-separator cutters
// and splitters, and the line reader. Input: three separator bytes, then the
// text (NUL bytes included: each parser sees the text up to the first one,
// the line reader sees them all).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "vovId.h"

namespace {

// A heap copy of the text, NUL-terminated, of exactly the needed size so that
// reading past it is caught.
char *copy(const uint8_t *text, size_t size) {
  char *s = static_cast<char *>(malloc(size + 1));
  memcpy(s, text, size);
  s[size] = '\0';
  return s;
}

size_t count_of(const char *s, char a, char b, char c) {
  size_t n = 0;
  for (; *s != '\0'; s++) n += (*s == a && a != '\0') || (*s == b && b != '\0') || (*s == c && c != '\0');
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const char a = static_cast<char>(data[0]), b = static_cast<char>(data[1]), c = static_cast<char>(data[2]);
  const uint8_t *text = data + 3;
  const size_t length = size - 3;
  auto body = [&] {
    char *s = copy(text, length);
    float value = 0.0f;
    Zv_string_is_numeric(s, &value);
    free(s);

    s = copy(text, length);
    Zv_strtok1(s, a);
    free(s);
    s = copy(text, length);
    Zv_strtok3(s, a, b, c);
    free(s);

    // The splitters' piece arrays have exactly the room their contract asks.
    s = copy(text, length);
    size_t room = count_of(s, a, '\0', '\0') + 1;
    char **pieces = static_cast<char **>(malloc(room * sizeof(char *)));
    int n = Zv_explode1(pieces, s, a);
    if (n < 0 || static_cast<size_t>(n) > room) abort();
    free(pieces);
    free(s);
    s = copy(text, length);
    room = count_of(s, a, b, c) + 1;
    pieces = static_cast<char **>(malloc(room * sizeof(char *)));
    n = Zv_explode3(pieces, s, a, b, c);
    if (n < 0 || static_cast<size_t>(n) > room) abort();
    free(pieces);
    free(s);

    // Every line of the text through the line reader, into a buffer of the
    // documented 50,000 bytes.
    char *line = static_cast<char *>(malloc(ZV_TEXT_SIZE));
    if (length > 0) {
      FILE *stream = fmemopen(const_cast<uint8_t *>(text), length, "r");
      while (!feof(stream)) {
        Zv_scan(stream, line);
        if (strlen(line) >= ZV_TEXT_SIZE) abort();
      }
      fclose(stream);
    }
    free(line);
  };
  vf::run(body);
  return 0;
}
