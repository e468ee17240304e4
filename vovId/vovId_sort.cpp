// Sorting: sorts, orders, gathers and the carried descending quick-sorts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vovId_private.h"

namespace {

// NaN is placed after every number in both directions, and all NaNs tie: the
// comparators then form a consistent order, which the platform sort needs to
// stay within its array.
inline int compare_float_asc(float a, float b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  bool a_nan = a != a, b_nan = b != b;
  return static_cast<int>(a_nan) - static_cast<int>(b_nan);
}

inline int compare_float_desc(float a, float b) {
  if (a > b) return -1;
  if (a < b) return 1;
  if (a == b) return 0;
  bool a_nan = a != a, b_nan = b != b;
  return static_cast<int>(a_nan) - static_cast<int>(b_nan);
}

template <typename T>
inline int compare_asc(T a, T b) {
  return (a > b) - (a < b);
}

// Ranking keys for the order functions: an unsigned 32-bit code whose
// ascending order is the requested order of the values (equal values get
// equal codes, 0.0 and -0.0 included; NaN gets the largest code). The
// position sits in the low 32 bits, so sorting the 64-bit words ranks equal
// values by ascending position, exactly as the search over unused positions does.
inline uint32_t float_code_asc(float f) {
  if (f != f) return UINT32_MAX;
  if (f == 0.0f) f = 0.0f;
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline uint32_t float_code_desc(float f) {
  if (f != f) return UINT32_MAX;
  return ~float_code_asc(f);
}

inline uint32_t int_code_asc(int v) { return static_cast<uint32_t>(v) ^ 0x80000000u; }
inline uint32_t int_code_desc(int v) { return ~int_code_asc(v); }

template <typename T, typename Code>
void order_by_code(int n, const T *a, int *order, Code code) {
  if (n <= 0) return;
  uint64_t *ranked = static_cast<uint64_t *>(innerZv_malloc(n, 8));
  for (int k = 0; k < n; ++k)
    ranked[k] = (static_cast<uint64_t>(code(a[k])) << 32) | static_cast<uint32_t>(k);
  std::sort(ranked, ranked + n);
  for (int k = 0; k < n; ++k) order[k] = static_cast<int>(static_cast<uint32_t>(ranked[k]));
  free(ranked);
}

// The carried descending quick-sort over key[lo .. hi], exchanging the same
// entries in every companion. Each partition follows the defining partition
// steps exactly; the two parts it leaves are disjoint and sorted independently,
// so the smaller one is handled by recursion and the larger one by the loop,
// which bounds the recursion depth by log2 of the length.
//
// When a partition leaves its pivot at the end of the range, the pivot was the
// smallest key there; while the next range starts with a key equal to it, that
// key is again the smallest, and its partition would only scan the range and
// exchange its first and last entries. That exchange is made directly, which
// keeps runs of equal smallest keys (the many zero sums of the cluster code,
// or a range of equal keys) from costing a scan each. The argument needs every
// key to compare with the pivot; NaN keys, whose placement is left open, may
// end elsewhere than the partition steps would put them, still within the range.
template <typename Key, int Companions>
void carried_sort(Key *key, int *const *comp, ptrdiff_t lo, ptrdiff_t hi) {
  auto exchange = [key, comp](ptrdiff_t x, ptrdiff_t y) {
    std::swap(key[x], key[y]);
    for (int c = 0; c < Companions; ++c) std::swap(comp[c][x], comp[c][y]);
  };
  while (lo < hi) {
    const Key p = key[lo];
    ptrdiff_t i = lo, j = hi;
    for (;;) {
      ++i;
      while (i <= j && key[i] >= p) ++i;
      while (j >= i && key[j] < p) --j;
      if (i >= j) break;
      exchange(i, j);
    }
    exchange(lo, j);
    if (j == hi) {
      for (--hi; lo < hi && key[lo] == p; --hi) exchange(lo, hi);
      continue;
    }
    if (j - lo < hi - j) {
      carried_sort<Key, Companions>(key, comp, lo, j - 1);
      lo = j + 1;
    } else {
      carried_sort<Key, Companions>(key, comp, j + 1, hi);
      hi = j - 1;
    }
  }
}

}  // namespace

int innerZv_sort_float_asc(const void *a, const void *b) {
  return compare_float_asc(*static_cast<const float *>(a), *static_cast<const float *>(b));
}
int innerZv_sort_float_desc(const void *a, const void *b) {
  return compare_float_desc(*static_cast<const float *>(a), *static_cast<const float *>(b));
}
int innerZv_sort_int_asc(const void *a, const void *b) {
  return compare_asc(*static_cast<const int *>(a), *static_cast<const int *>(b));
}
int innerZv_sort_int_desc(const void *a, const void *b) {
  return compare_asc(*static_cast<const int *>(b), *static_cast<const int *>(a));
}
int innerZv_sort_short_asc(const void *a, const void *b) {
  return compare_asc(*static_cast<const short *>(a), *static_cast<const short *>(b));
}
int innerZv_sort_short_desc(const void *a, const void *b) {
  return compare_asc(*static_cast<const short *>(b), *static_cast<const short *>(a));
}

// The plain sorts order by the comparators above; an inlined introsort gives
// the same order as the platform sort up to equal elements, which cannot be
// told apart except 0.0 from -0.0, whose relative order is left open.
void Zv_sort_float_asc(int n, float *a) {
  if (n > 1) std::sort(a, a + n, [](float x, float y) { return compare_float_asc(x, y) < 0; });
}
void Zv_sort_float_desc(int n, float *a) {
  if (n > 1) std::sort(a, a + n, [](float x, float y) { return compare_float_desc(x, y) < 0; });
}
void Zv_sort_int_asc(int n, int *a) {
  if (n > 1) std::sort(a, a + n);
}
void Zv_sort_int_desc(int n, int *a) {
  if (n > 1) std::sort(a, a + n, [](int x, int y) { return x > y; });
}
void Zv_sort_short_asc(int n, short *a) {
  if (n > 1) std::sort(a, a + n);
}
void Zv_sort_short_desc(int n, short *a) {
  if (n > 1) std::sort(a, a + n, [](short x, short y) { return x > y; });
}

// A bubble sort that exchanges only when strcmp is positive is a stable sort
// by strcmp; a stable merge sort gives that same order in n log n.
void Zv_sort_string_asc(int n, char **a) {
  if (n <= 1) return;
  std::stable_sort(a, a + n, [](const char *x, const char *y) { return strcmp(x, y) < 0; });
}

void Zv_select_float(int n, float *src, int *idx, float *dst) {
  for (int k = 0; k < n; ++k) dst[k] = src[idx[k]];
}
void Zv_select_int(int n, int *src, int *idx, int *dst) {
  for (int k = 0; k < n; ++k) dst[k] = src[idx[k]];
}

void Zv_order_float_asc(int n, float *a, int *order) { order_by_code(n, a, order, float_code_asc); }
void Zv_order_float_desc(int n, float *a, int *order) { order_by_code(n, a, order, float_code_desc); }
void Zv_order_int_asc(int n, int *a, int *order) { order_by_code(n, a, order, int_code_asc); }
void Zv_order_int_desc(int n, int *a, int *order) { order_by_code(n, a, order, int_code_desc); }

// The companions' last pointers only restate the common length.
void innerZv_sort_float_desc_and_order_one_int(float *first, float *last, int *c_first, int * /*c_last*/) {
  int *const comp[1] = {c_first};
  carried_sort<float, 1>(first, comp, 0, last - first);
}

void innerZv_sort_float_desc_and_order_two_int(float *first, float *last, int *c1_first, int * /*c1_last*/,
                                               int *c2_first, int * /*c2_last*/) {
  int *const comp[2] = {c1_first, c2_first};
  carried_sort<float, 2>(first, comp, 0, last - first);
}

void innerZv_sort_int_desc_and_order_two_int(int *first, int *last, int *c1_first, int * /*c1_last*/,
                                             int *c2_first, int * /*c2_last*/) {
  int *const comp[2] = {c1_first, c2_first};
  carried_sort<int, 2>(first, comp, 0, last - first);
}
