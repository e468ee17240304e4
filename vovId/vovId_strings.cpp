// Strings: splitting, trimming, line reading, number tests and label codes.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "vovId_private.h"

namespace {

// White space of the portable locale, tested on the byte value so that bytes
// of 128 and above are never passed to a character-class function.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Replacement of one byte by Zv_replace_escape.
inline char name_safe(char c) {
  switch (c) {
    case '"': case '&': case '\'': case '*': case '+': case '/': case '<':
    case '=': case '>': case '[': case '\\': case ']': case '|':
      return '-';
    case '!': case ',': case ':': case ';': case '?':
      return '.';
    case ' ':
      return '_';
    default:
      return c;
  }
}

}  // namespace

char *Zv_strtok1(char *s, char sep) {
  // A NUL separator would match the terminator and hand out the bytes after
  // it: it matches nothing instead.
  if (sep == '\0') return nullptr;
  char *p = strchr(s, sep);
  if (p == nullptr) return nullptr;
  *p = '\0';
  return p + 1;
}

char *Zv_strtok3(char *s, char a, char b, char c) {
  for (char *p = s; *p != '\0'; ++p) {
    if (*p == a || *p == b || *p == c) {
      *p = '\0';
      return p + 1;
    }
  }
  return nullptr;
}

int Zv_explode1(char **pieces, char *s, char sep) {
  if (s == nullptr) return 0;
  int n = 0;
  while (s != nullptr) {
    char *next = Zv_strtok1(s, sep);
    pieces[n++] = s;
    s = next;
  }
  return n;
}

int Zv_explode3(char **pieces, char *s, char a, char b, char c) {
  if (s == nullptr) return 0;
  int n = 0;
  while (s != nullptr) {
    char *next = Zv_strtok3(s, a, b, c);
    pieces[n++] = s;
    s = next;
  }
  return n;
}

void Zv_scan(FILE *stream, char *line) {
  int stored = 0;
  while (stored < ZV_TEXT_SIZE - 1) {
    int c = getc(stream);
    if (c == EOF || c == '\n' || c == '\r') break;
    line[stored++] = static_cast<char>(c);
  }
  line[stored] = '\0';
}

void Zv_ltrim(char *s) {
  size_t skip = 0;
  while (is_space(s[skip])) ++skip;
  if (skip > 0) memmove(s, s + skip, strlen(s + skip) + 1);
}

void Zv_mtrim(char *s) {
  char *out = s;
  for (const char *in = s; *in != '\0';) {
    if (is_space(*in)) {
      *out++ = ' ';
      while (is_space(*in)) ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

void Zv_rtrim(char *s) {
  size_t length = strlen(s);
  while (length > 0 && is_space(s[length - 1])) --length;
  s[length] = '\0';
}

void Zv_trim(char *s) {
  Zv_ltrim(s);
  Zv_mtrim(s);
  Zv_rtrim(s);
}

void Zv_toupper(char *s) {
  for (; *s != '\0'; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

void Zv_replace(char *s, char from, char to) {
  for (; *s != '\0'; ++s)
    if (*s == from) *s = to;
}

void Zv_replace_escape(char *s) {
  for (; *s != '\0'; ++s) *s = name_safe(*s);
}

const char *Zv_strcat(const char *dst, const char *fmt, ...) {
  // Formatting first into its own buffer lets the arguments name dst itself.
  // Only the formatted text is bounded (a text that does not fit its buffer is
  // fatal); dst is the caller's buffer, with room for what is appended.
  ZV_FORMAT(text, fmt);
  size_t have = strlen(dst), add = strlen(text);
  memcpy(const_cast<char *>(dst) + have, text, add + 1);
  return dst;
}

int Zv_string_is_numeric(char *s, float *value) {
  // "%f%s" succeeds with one conversion exactly when only white space follows
  // the number; checking that directly needs no word buffer, so a text of any
  // length is safe.
  int end = 0;
  if (sscanf(s, "%f%n", value, &end) != 1) return 0;
  for (const char *p = s + end; *p != '\0'; ++p)
    if (!is_space(*p)) return 0;
  return 1;
}

int Zv_length(char *s) {
  size_t length = strnlen(s, ZV_TEXT_SIZE);
  return length < static_cast<size_t>(ZV_TEXT_SIZE) ? static_cast<int>(length) : -1;
}

int Zv_endsWith(char *s, char *suffix) {
  int ls = Zv_length(s), lt = Zv_length(suffix);
  if (lt <= 0 || ls - lt <= 0) return 0;
  return memcmp(s + ls - lt, suffix, static_cast<size_t>(lt)) == 0 ? 1 : 0;
}

int Zv_factor(int n, char **items, int *codes, char **levels) {
  // First appearance decides a label's code; a hash of the labels seen so far
  // replaces the linear search through them.
  return innerZv_or_no_memory([&] {
    std::unordered_map<std::string_view, int> seen;
    int count = 0;
    for (int j = 0; j < n; ++j) {
      auto found = seen.find(std::string_view(items[j]));
      if (found != seen.end()) {
        codes[j] = found->second;
        continue;
      }
      levels[count] = Zv_malloc_string("%s", items[j]);
      seen.emplace(std::string_view(levels[count]), count);
      codes[j] = count++;
    }
    return count;
  });
}
