// The console's number question fed from standard input. Input: the answer
// settings (precision, cancel, and the default, smallest and largest values
// as 16-bit integers), then what the person types.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "vovId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  auto number = [&](int k) { return static_cast<float>(static_cast<int16_t>(data[k] | data[k + 1] << 8)); };
  const int precision = static_cast<int>(data[0] % 9) - 7;  // -7 to 1: shown, and not shown
  const char cancel = static_cast<char>(data[1] & 1);
  const float def = number(2), min = number(4), max = number(6);
  const uint8_t *typed = data + 8;
  const size_t length = size - 8;

  // Standard input is replaced by a stream over the typed bytes, with a
  // buffer of its own so that reading allocates nothing.
  // Nothing typed is a stream whose one byte is read before the question.
  static char buffer[4096];
  static char nothing[1];
  FILE *keyboard = length > 0 ? fmemopen(const_cast<uint8_t *>(typed), length, "r") : fmemopen(nothing, 1, "r");
  setvbuf(keyboard, buffer, _IOFBF, sizeof buffer);
  if (length == 0) getc(keyboard);
  FILE *saved = stdin;
  stdin = keyboard;
  auto body = [&] {
    float answer = Zv_input_get_num(def, min, max, precision, cancel);
    // The answer is the default, a value in range, or 0 when cancelled.
    bool in_range = min <= answer && answer <= max;
    if (!(answer == def || in_range || (cancel && answer == 0))) abort();
  };
  vf::run(body);
  stdin = saved;
  fclose(keyboard);
  return 0;
}
