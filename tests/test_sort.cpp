// Sorts, orders, gathers and the carried descending quick-sorts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// Literal references of the defining procedures
// ---------------------------------------------------------------------------

// The carried quick-sort as defined: partition, recurse into the left part,
// loop over the right part. Companions are exchanged with their keys.
template <typename Key>
void reference_carried_sort(std::vector<Key> &key, std::vector<std::vector<int>> &comp, long lo, long hi) {
  // Each key swap is mirrored in every companion array, so companions stay beside their keys.
  auto exchange = [&](long x, long y) {
    std::swap(key[x], key[y]);
    for (auto &c : comp) std::swap(c[x], c[y]);
  };
  // The loop handles the right part. Recursion happens only for the left part, from lo to j - 1.
  while (lo < hi) {
    // The pivot is the first key of the range. For keys {3, 5, 3, 1, 5, 3} the first pass swaps
    // positions 3 and 5, stops with j = 4, and moves the pivot there, giving {5, 5, 3, 3, 3, 1}.
    Key p = key[lo];
    long i = lo, j = hi;
    for (;;) {
      // The scan from the left passes keys at or above the pivot, and the scan from the right
      // passes keys below it. Ties with the pivot therefore go to the left, which gives descending
      // order.
      i = i + 1;
      while (i <= j && key[i] >= p) i = i + 1;
      while (j >= i && key[j] < p) j = j - 1;
      if (i < j) {
        exchange(i, j);
        continue;
      }
      break;
    }
    // j is the last position holding a key at or above the pivot. Moving the pivot there places it
    // finally.
    exchange(lo, j);
    reference_carried_sort(key, comp, lo, j - 1);
    lo = j + 1;
  }
}

// The order function as defined: sort a copy, then for every rank take the
// first unused position holding an equal value.
template <typename T>
std::vector<int> reference_order(const std::vector<T> &a, bool ascending) {
  std::vector<T> sorted = a;
  if (ascending)
    std::sort(sorted.begin(), sorted.end());
  else
    std::sort(sorted.begin(), sorted.end(), [](T x, T y) { return x > y; });
  std::vector<char> used(a.size(), 0);
  std::vector<int> order;
  for (size_t r = 0; r < a.size(); ++r) {
    T v = sorted[r];
    size_t k = 0;
    while (!(a[k] == v && !used[k])) ++k;
    used[k] = 1;
    order.push_back(static_cast<int>(k));
  }
  return order;
}

// The string bubble sort as defined: exactly n passes, exchange when strcmp > 0.
void reference_string_sort(std::vector<char *> &a) {
  int n = static_cast<int>(a.size());
  // Only strictly greater pairs are exchanged. Equal strings therefore keep their relative order,
  // and each is checked by its own pointer.
  for (int pass = 0; pass < n; ++pass)
    for (int k = 0; k + 1 < n; ++k)
      if (strcmp(a[k], a[k + 1]) > 0) std::swap(a[k], a[k + 1]);
}

std::vector<int> iota(size_t n, int start = 0) {
  std::vector<int> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = start + static_cast<int>(k);
  return v;
}

// This gives the raw bits, so comparisons tell -0.0 from 0.0 where float equality would not.
uint32_t bits_of(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

std::vector<uint32_t> bits_of(const std::vector<float> &v) {
  std::vector<uint32_t> b;
  for (float f : v) b.push_back(bits_of(f));
  return b;
}

// Runs the three carried sorts on keys (floats for the float variants, the
// same values truncated for the int variant) with companions 0..n-1 and a
// second companion of distinct values, and compares each with the reference.
void expect_carried_sorts_match_reference(const std::vector<float> &keys, const std::string &name) {
  const size_t n = keys.size();
  // An empty array has no last element to point at (one before the first is
  // not a valid pointer), and there is nothing to order.
  if (n == 0) return;
  std::vector<int> second(n);
  // A second companion of distinct values, 1000, 1007, 1014 and so on, reveals any mix-up between
  // the two companion arrays.
  for (size_t k = 0; k < n; ++k) second[k] = 1000 + 7 * static_cast<int>(k);

  {  // float keys, one companion
    std::vector<float> key = keys;
    std::vector<std::vector<int>> comp = {iota(n)};
    reference_carried_sort(key, comp, 0, static_cast<long>(n) - 1);
    std::vector<float> got = keys;
    std::vector<int> c = iota(n);
    // Each range is passed as pointers to its first and last element, both inclusive.
    innerZv_sort_float_desc_and_order_one_int(got.data(), got.data() + n - 1, c.data(), c.data() + n - 1);
    EXPECT_EQ(bits_of(got), bits_of(key)) << name << " (one companion)";
    EXPECT_EQ(c, comp[0]) << name << " (one companion)";
  }
  {  // float keys, two companions
    std::vector<float> key = keys;
    std::vector<std::vector<int>> comp = {iota(n), second};
    reference_carried_sort(key, comp, 0, static_cast<long>(n) - 1);
    std::vector<float> got = keys;
    std::vector<int> c1 = iota(n), c2 = second;
    innerZv_sort_float_desc_and_order_two_int(got.data(), got.data() + n - 1, c1.data(), c1.data() + n - 1,
                                              c2.data(), c2.data() + n - 1);
    EXPECT_EQ(bits_of(got), bits_of(key)) << name << " (two companions)";
    EXPECT_EQ(c1, comp[0]) << name << " (two companions, first)";
    EXPECT_EQ(c2, comp[1]) << name << " (two companions, second)";
  }
  {  // int keys, two companions
    std::vector<int> ikeys;
    // The cast truncates toward zero, so -1.5 becomes -1 and -0.0 becomes 0. The int keys
    // therefore tie differently than the floats.
    for (float f : keys) ikeys.push_back(static_cast<int>(f));
    std::vector<int> key = ikeys;
    std::vector<std::vector<int>> comp = {iota(n), second};
    reference_carried_sort(key, comp, 0, static_cast<long>(n) - 1);
    std::vector<int> got = ikeys;
    std::vector<int> c1 = iota(n), c2 = second;
    innerZv_sort_int_desc_and_order_two_int(got.data(), got.data() + n - 1, c1.data(), c1.data() + n - 1,
                                            c2.data(), c2.data() + n - 1);
    EXPECT_EQ(got, key) << name << " (int keys)";
    EXPECT_EQ(c1, comp[0]) << name << " (int keys, first)";
    EXPECT_EQ(c2, comp[1]) << name << " (int keys, second)";
  }
}

// Runs body on a thread whose stack is 512 KiB (or `bytes`).
void run_with_small_stack(void (*body)(), size_t bytes = 512 * 1024) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *arg) -> void * {
                  // The body travels through the void * argument as a function pointer and is
                  // called on the new thread.
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
                },
                reinterpret_cast<void *>(body)),
            0);
  // Joining waits for the body to finish, so the caller can check the results afterwards.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// ---------------------------------------------------------------------------
// Carried quick-sorts
// ---------------------------------------------------------------------------

TEST(CarriedSort, ReferenceExamplesGiveTheDefinedOrder) {
  struct Case {
    const char *name;
    std::vector<float> keys;
    std::vector<float> sorted;
    std::vector<int> companion;
  };
  const Case cases[] = {
      {"mixed ties", {3, 5, 3, 1, 5, 3}, {5, 5, 3, 3, 3, 1}, {1, 4, 5, 2, 0, 3}},
      {"five equal keys", {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}, {1, 2, 3, 4, 0}},
      {"two equal keys", {7, 7}, {7, 7}, {1, 0}},
      {"ascending", {1, 2, 3, 4}, {4, 3, 2, 1}, {3, 2, 1, 0}},
  };
  for (const Case &c : cases) {
    const size_t n = c.keys.size();
    std::vector<float> k1 = c.keys, k2 = c.keys;
    std::vector<int> one = iota(n), first = iota(n), second = iota(n, 100);
    innerZv_sort_float_desc_and_order_one_int(k1.data(), k1.data() + n - 1, one.data(), one.data() + n - 1);
    innerZv_sort_float_desc_and_order_two_int(k2.data(), k2.data() + n - 1, first.data(), first.data() + n - 1,
                                              second.data(), second.data() + n - 1);
    // The int keys are converted from the float examples, all of which are whole numbers.
    std::vector<int> ik(c.keys.begin(), c.keys.end()), i1 = iota(n), i2 = iota(n, 100);
    innerZv_sort_int_desc_and_order_two_int(ik.data(), ik.data() + n - 1, i1.data(), i1.data() + n - 1, i2.data(),
                                            i2.data() + n - 1);
    std::vector<int> second_expected;
    for (int v : c.companion) second_expected.push_back(v + 100);
    EXPECT_EQ(k1, c.sorted) << c.name;
    EXPECT_EQ(one, c.companion) << c.name;
    EXPECT_EQ(k2, c.sorted) << c.name;
    EXPECT_EQ(first, c.companion) << c.name;
    EXPECT_EQ(second, second_expected) << c.name;
    EXPECT_EQ(ik, std::vector<int>(c.sorted.begin(), c.sorted.end())) << c.name;
    EXPECT_EQ(i1, c.companion) << c.name;
    EXPECT_EQ(i2, second_expected) << c.name;
  }
}

TEST(CarriedSort, EmptyAndSingleRangesAreLeftAlone) {
  // Guards on both sides catch any write outside the range.
  float keys[3] = {9.0f, 1.0f, 9.0f};
  int comp1[3] = {-1, 5, -1}, comp2[3] = {-2, 6, -2};
  // Passing last before first gives an empty range. The next call, with first equal to last, gives
  // one element.
  innerZv_sort_float_desc_and_order_two_int(keys + 1, keys, comp1 + 1, comp1, comp2 + 1, comp2);
  innerZv_sort_float_desc_and_order_two_int(keys + 1, keys + 1, comp1 + 1, comp1 + 1, comp2 + 1, comp2 + 1);
  innerZv_sort_float_desc_and_order_one_int(keys + 1, keys, comp1 + 1, comp1);
  innerZv_sort_float_desc_and_order_one_int(keys + 1, keys + 1, comp1 + 1, comp1 + 1);
  int ikeys[3] = {9, 1, 9};
  innerZv_sort_int_desc_and_order_two_int(ikeys + 1, ikeys, comp1 + 1, comp1, comp2 + 1, comp2);
  innerZv_sort_int_desc_and_order_two_int(ikeys + 1, ikeys + 1, comp1 + 1, comp1 + 1, comp2 + 1, comp2 + 1);
  EXPECT_EQ(std::vector<float>(keys, keys + 3), (std::vector<float>{9, 1, 9}));
  EXPECT_EQ(std::vector<int>(ikeys, ikeys + 3), (std::vector<int>{9, 1, 9}));
  EXPECT_EQ(std::vector<int>(comp1, comp1 + 3), (std::vector<int>{-1, 5, -1}));
  EXPECT_EQ(std::vector<int>(comp2, comp2 + 3), (std::vector<int>{-2, 6, -2}));
}

TEST(CarriedSort, UnusualKeyPatternsMatchTheReference) {
  struct Case {
    const char *name;
    std::vector<float> keys;
  };
  std::vector<float> zeros_mixed;
  // Every third entry holds k % 7, so the zeros there also tie with the real zeros.
  for (int k = 0; k < 40; ++k) zeros_mixed.push_back(k % 3 == 0 ? static_cast<float>(k % 7) : 0.0f);
  std::vector<float> signed_zeros;
  for (int k = 0; k < 30; ++k) signed_zeros.push_back(k % 2 ? -0.0f : 0.0f);
  signed_zeros.push_back(1.0f);
  signed_zeros.push_back(-1.0f);
  const Case cases[] = {
      {"all equal", std::vector<float>(50, 4.0f)},
      {"many zeros among live values", zeros_mixed},
      {"signed zeros", signed_zeros},
      {"descending", {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"two values alternating", {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1}},
      {"negative keys", {-3, -1, -2, -1, -3, 0, -2}},
  };
  for (const Case &c : cases) expect_carried_sorts_match_reference(c.keys, c.name);
}

TEST(CarriedSort, RandomArraysWithManyTiesMatchTheReference) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 3000; ++trial) {
    // A length of 0 is included; the helper returns early for it.
    int n = static_cast<int>(rng() % 70);
    // Few distinct values force many ties.
    int distinct = 1 + static_cast<int>(rng() % 8);
    std::vector<float> keys(n);
    for (float &f : keys) {
      unsigned r = rng() % 10;
      if (r < 3)
        f = (r == 0) ? -0.0f : 0.0f;  // the absorbed clusters with sum 0
      else
        f = static_cast<float>(static_cast<int>(rng() % distinct) - 2) * 1.5f;
    }
    expect_carried_sorts_match_reference(keys, "random trial " + std::to_string(trial));
    // The loop stops at the first failing trial rather than reporting thousands.
    if (HasFailure()) break;
  }
}

TEST(CarriedSort, SignedZerosAreExchangedOnlyByThePartitionSteps) {
  // 0.0 and -0.0 compare equal; which one ends where is decided by the
  // partition alone, so the bit patterns must equal those of the reference.
  std::vector<float> keys = {-0.0f, 0.0f, 2.0f, -0.0f, 0.0f, 0.0f, -0.0f, 1.0f};
  std::vector<float> key = keys;
  std::vector<std::vector<int>> comp = {iota(keys.size())};
  // Every other key compares at or above the -0.0 pivot, so the first pass sends it to the end.
  // The next pivot, 1.0, then yields 2.0 and 1.0 at the front.
  reference_carried_sort(key, comp, 0, static_cast<long>(keys.size()) - 1);
  std::vector<int> c = iota(keys.size());
  innerZv_sort_float_desc_and_order_one_int(keys.data(), keys.data() + keys.size() - 1, c.data(),
                                            c.data() + keys.size() - 1);
  EXPECT_EQ(bits_of(keys), bits_of(key));
  EXPECT_EQ(c, comp[0]);
  // Keys equal to the first pivot, whatever their sign, go to its left.
  EXPECT_EQ(keys[0], 2.0f);
  EXPECT_EQ(keys[1], 1.0f);
}

TEST(CarriedSort, NaNKeysStillGiveAPermutationInsideTheRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> keys = {nan, 3, nan, 1, 5, nan, 2, nan};
  const size_t n = keys.size();
  // Guards of 77 and -9 surround the range. Any write outside it changes them.
  std::vector<float> guarded(n + 2, 77.0f);
  std::copy(keys.begin(), keys.end(), guarded.begin() + 1);
  std::vector<int> c(n + 2, -9);
  for (size_t k = 0; k < n; ++k) c[k + 1] = static_cast<int>(k);
  innerZv_sort_float_desc_and_order_one_int(&guarded[1], &guarded[n], &c[1], &c[n]);
  EXPECT_EQ(guarded[0], 77.0f);
  EXPECT_EQ(guarded[n + 1], 77.0f);
  EXPECT_EQ(c[0], -9);
  EXPECT_EQ(c[n + 1], -9);
  std::vector<int> perm(c.begin() + 1, c.end() - 1);
  std::sort(perm.begin(), perm.end());
  EXPECT_EQ(perm, iota(n));
  // Each companion must still name the original position of the key now beside it.
  for (size_t k = 0; k < n; ++k) EXPECT_EQ(bits_of(guarded[k + 1]), bits_of(keys[c[k + 1]])) << k;
}

constexpr int kDeep = 60000;

TEST(CarriedSort, AscendingKeysSortUnderASmallStack) {
  // Each partition of ascending keys leaves one part of length n - 1: with
  // recursion into every left part this would need 60,000 nested calls.
  static std::vector<float> keys;
  static std::vector<int> c1, c2;
  keys.resize(kDeep);
  for (int k = 0; k < kDeep; ++k) keys[k] = static_cast<float>(k);
  c1 = iota(kDeep);
  c2 = iota(kDeep, 1);
  run_with_small_stack([] {
    innerZv_sort_float_desc_and_order_two_int(keys.data(), keys.data() + kDeep - 1, c1.data(),
                                              c1.data() + kDeep - 1, c2.data(), c2.data() + kDeep - 1);
  });
  // The partitions put every key at its final place: descending order, each
  // companion still beside its key.
  for (int k = 0; k < kDeep; ++k) {
    ASSERT_EQ(keys[k], static_cast<float>(kDeep - 1 - k)) << k;
    ASSERT_EQ(c1[k], kDeep - 1 - k) << k;
    // c2 started at k + 1, so its entry is one more than c1's.
    ASSERT_EQ(c2[k], kDeep - k) << k;
  }
}

TEST(CarriedSort, AllEqualKeysSortUnderASmallStack) {
  static std::vector<float> keys;
  static std::vector<int> c;
  static std::vector<int> ikeys, i1, i2;
  // All keys equal the first pivot, so every left part is one shorter than its range. That is
  // 59,999 levels if the left parts were recursed into.
  keys.assign(kDeep, 3.0f);
  c = iota(kDeep);
  ikeys.assign(kDeep, -4);
  i1 = iota(kDeep);
  i2 = iota(kDeep);
  run_with_small_stack([] {
    innerZv_sort_float_desc_and_order_one_int(keys.data(), keys.data() + kDeep - 1, c.data(), c.data() + kDeep - 1);
    innerZv_sort_int_desc_and_order_two_int(ikeys.data(), ikeys.data() + kDeep - 1, i1.data(),
                                            i1.data() + kDeep - 1, i2.data(), i2.data() + kDeep - 1);
  });
  // Defined result: the first entry moves to the end, the others keep their order.
  std::vector<int> expected = iota(kDeep - 1, 1);
  expected.push_back(0);
  EXPECT_EQ(c, expected);
  EXPECT_EQ(i1, expected);
  EXPECT_EQ(i2, expected);
}

// Distinct keys on which every partition leaves a right part of one element:
// the pivot (first key of the range) is the second smallest key there and the
// smallest stands last. The partition then moves the range's next-to-last key
// to the front of the left part and leaves the next smallest last, so that the
// same holds again: 1, then pairs (2t + 3, 2t) from the end towards the front.
std::vector<float> second_smallest_first_keys(int n) {
  std::vector<float> key(static_cast<size_t>(n));
  key[0] = 1.0f;
  for (int t = 0; n - 1 - 2 * t >= 1; ++t) {
    key[static_cast<size_t>(n - 1 - 2 * t)] = static_cast<float>(2 * t);
    if (n - 2 - 2 * t >= 1) key[static_cast<size_t>(n - 2 - 2 * t)] = static_cast<float>(2 * t + 3);
  }
  return key;
}

TEST(CarriedSort, PartitionsThatLeaveOneElementOnTheRightSortUnderASmallStack) {
  // Recursing into every left part would nest n / 2 calls here; the sorts
  // must do with a 64 KiB stack. The child reports a crash as a failure.
  constexpr int n = 10000;
  const std::vector<float> keys = second_smallest_first_keys(n);
  {
    // The fixture does what it claims: follow the partition steps along the
    // left parts and see each leave exactly one element on its right.
    std::vector<float> key = keys;
    // This repeats the defined partition but follows only left parts: lo stays 0 and hi moves to j
    // - 1.
    long lo = 0, hi = n - 1, partitions = 0;
    while (lo < hi) {
      float p = key[static_cast<size_t>(lo)];
      long i = lo, j = hi;
      for (;;) {
        i = i + 1;
        while (i <= j && key[static_cast<size_t>(i)] >= p) i = i + 1;
        while (j >= i && key[static_cast<size_t>(j)] < p) j = j - 1;
        if (i < j) {
          std::swap(key[static_cast<size_t>(i)], key[static_cast<size_t>(j)]);
          continue;
        }
        break;
      }
      std::swap(key[static_cast<size_t>(lo)], key[static_cast<size_t>(j)]);
      ASSERT_EQ(hi - j, 1) << "partition " << partitions;
      hi = j - 1;
      ++partitions;
    }
    ASSERT_EQ(partitions, n / 2);
  }
  static std::vector<float> fkeys1, fkeys2;
  static std::vector<int> ikeys, c, c1, c2, i1, i2;
  fkeys1 = fkeys2 = keys;
  ikeys.assign(keys.begin(), keys.end());
  c = c1 = i1 = iota(n);
  c2 = i2 = iota(n, 5);
  // Running in a child process turns a stack overflow into a reported signal instead of ending the
  // test program.
  vt::Child child = vt::run_in_child([&keys] {
    run_with_small_stack(
        [] {
          innerZv_sort_float_desc_and_order_one_int(fkeys1.data(), fkeys1.data() + n - 1, c.data(), c.data() + n - 1);
          innerZv_sort_float_desc_and_order_two_int(fkeys2.data(), fkeys2.data() + n - 1, c1.data(),
                                                    c1.data() + n - 1, c2.data(), c2.data() + n - 1);
          innerZv_sort_int_desc_and_order_two_int(ikeys.data(), ikeys.data() + n - 1, i1.data(),
                                                  i1.data() + n - 1, i2.data(), i2.data() + n - 1);
        },
        64 * 1024);
    // Distinct keys have one descending order, and each companion names the
    // position its key came from.
    std::vector<int> from(n);
    // from maps each key value to the position it started at.
    for (int k = 0; k < n; ++k) from[static_cast<size_t>(keys[static_cast<size_t>(k)])] = k;
    int wrong = 0;
    for (int r = 0; r < n; ++r) {
      const int value = n - 1 - r, origin = from[static_cast<size_t>(value)];
      if (fkeys1[r] != value || c[r] != origin || fkeys2[r] != value || c1[r] != origin || c2[r] != origin + 5 ||
          ikeys[r] != value || i1[r] != origin || i2[r] != origin + 5)
        ++wrong;
    }
    // The printed count is read back as child.out.
    printf("%d misplaced", wrong);
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.out, "0 misplaced");
}

// ---------------------------------------------------------------------------
// Comparators and plain sorts
// ---------------------------------------------------------------------------

TEST(Comparators, ReturnMinusOneZeroOrPlusOne) {
  struct Case {
    const char *name;
    int (*cmp)(const void *, const void *);
    float fa, fb;
    int ia, ib;
    short sa, sb;
    // kind chooses which pair of fields is passed to the comparator.
    int kind;  // 0 float, 1 int, 2 short
    int expected;
  };
  const Case cases[] = {
      {"float asc less", innerZv_sort_float_asc, 1.0f, 2.0f, 0, 0, 0, 0, 0, -1},
      {"float asc greater", innerZv_sort_float_asc, 2.0f, 1.0f, 0, 0, 0, 0, 0, 1},
      {"float asc signed zeros", innerZv_sort_float_asc, -0.0f, 0.0f, 0, 0, 0, 0, 0, 0},
      {"float desc less", innerZv_sort_float_desc, 1.0f, 2.0f, 0, 0, 0, 0, 0, 1},
      {"float desc greater", innerZv_sort_float_desc, 2.0f, 1.0f, 0, 0, 0, 0, 0, -1},
      {"float desc equal", innerZv_sort_float_desc, 3.0f, 3.0f, 0, 0, 0, 0, 0, 0},
      {"int asc extremes", innerZv_sort_int_asc, 0, 0, INT32_MIN, INT32_MAX, 0, 0, 1, -1},
      {"int asc greater", innerZv_sort_int_asc, 0, 0, 5, -5, 0, 0, 1, 1},
      {"int desc extremes", innerZv_sort_int_desc, 0, 0, INT32_MIN, INT32_MAX, 0, 0, 1, 1},
      {"int desc equal", innerZv_sort_int_desc, 0, 0, 7, 7, 0, 0, 1, 0},
      {"short asc signed", innerZv_sort_short_asc, 0, 0, 0, 0, -32768, 32767, 2, -1},
      {"short desc signed", innerZv_sort_short_desc, 0, 0, 0, 0, -32768, 32767, 2, 1},
  };
  for (const Case &c : cases) {
    int got = c.kind == 0 ? c.cmp(&c.fa, &c.fb) : c.kind == 1 ? c.cmp(&c.ia, &c.ib) : c.cmp(&c.sa, &c.sb);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Comparators, NaNIsAConsistentLastPlaceForTheFloatComparators) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float one = 1.0f;
  for (auto cmp : {innerZv_sort_float_asc, innerZv_sort_float_desc}) {
    // NaN sorts after every number in both directions, and two NaNs are equal. A sort using these
    // comparators therefore keeps NaN last.
    EXPECT_EQ(cmp(&nan, &one), 1);
    EXPECT_EQ(cmp(&one, &nan), -1);
    EXPECT_EQ(cmp(&nan, &nan), 0);
  }
}

TEST(PlainSorts, IntegersAndShortsEqualTheReferenceSort) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    int n = static_cast<int>(rng() % 300);
    std::vector<int> ints(n);
    std::vector<short> shorts(n);
    for (int k = 0; k < n; ++k) {
      // About one entry in twenty is shifted by INT32_MIN / 2 to reach values far from zero.
      ints[k] = static_cast<int>(rng() % 50) - 25 + ((rng() % 20 == 0) ? INT32_MIN / 2 : 0);
      shorts[k] = static_cast<short>(static_cast<int>(rng() % 65536) - 32768);
    }
    std::vector<int> ia = ints, id = ints, ira = ints, ird = ints;
    std::vector<short> sa = shorts, sd = shorts, sra = shorts, srd = shorts;
    Zv_sort_int_asc(n, ia.data());
    Zv_sort_int_desc(n, id.data());
    Zv_sort_short_asc(n, sa.data());
    Zv_sort_short_desc(n, sd.data());
    // qsort with the same comparators gives the expected result. The element sizes are 4 bytes for
    // int and 2 for short.
    qsort(ira.data(), n, 4, innerZv_sort_int_asc);
    qsort(ird.data(), n, 4, innerZv_sort_int_desc);
    qsort(sra.data(), n, 2, innerZv_sort_short_asc);
    qsort(srd.data(), n, 2, innerZv_sort_short_desc);
    ASSERT_EQ(ia, ira) << trial;
    ASSERT_EQ(id, ird) << trial;
    ASSERT_EQ(sa, sra) << trial;
    ASSERT_EQ(sd, srd) << trial;
  }
}

TEST(PlainSorts, FloatsAreOrderedPermutationsWithNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    int n = static_cast<int>(rng() % 200);
    std::vector<float> a(n);
    for (float &f : a) {
      unsigned r = rng() % 12;
      f = r == 0 ? nan : r == 1 ? -0.0f : r == 2 ? 0.0f : static_cast<float>(static_cast<int>(rng() % 9) - 4);
    }
    for (bool asc : {true, false}) {
      std::vector<float> s = a;
      if (asc)
        Zv_sort_float_asc(n, s.data());
      else
        Zv_sort_float_desc(n, s.data());
      // Sorted bit patterns must match, so each NaN and each signed zero survives exactly once.
      std::vector<uint32_t> before = bits_of(a), after = bits_of(s);
      std::sort(before.begin(), before.end());
      std::sort(after.begin(), after.end());
      ASSERT_EQ(before, after) << "not a permutation, trial " << trial;
      // f == f is false only for NaN, so numbers counts the non-NaN entries.
      int numbers = static_cast<int>(std::count_if(s.begin(), s.end(), [](float f) { return f == f; }));
      for (int k = numbers; k < n; ++k) ASSERT_TRUE(std::isnan(s[k])) << "NaN not last, trial " << trial;
      for (int k = 1; k < numbers; ++k)
        ASSERT_TRUE(asc ? s[k - 1] <= s[k] : s[k - 1] >= s[k]) << "not ordered, trial " << trial;
    }
  }
}

TEST(PlainSorts, ZeroCountChangesNothing) {
  float f = 2.0f;
  int i = 3;
  short s = 4;
  Zv_sort_float_asc(0, &f);
  Zv_sort_float_desc(0, &f);
  Zv_sort_int_asc(0, &i);
  Zv_sort_int_desc(0, &i);
  Zv_sort_short_asc(0, &s);
  Zv_sort_short_desc(0, &s);
  EXPECT_EQ(f, 2.0f);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(s, 4);
}

// ---------------------------------------------------------------------------
// Order functions and gathers
// ---------------------------------------------------------------------------

TEST(OrderFunctions, SmallExamplesRankEqualValuesByPosition) {
  std::vector<int> a = {7, 3, 7, 1};
  std::vector<int> order(4);
  Zv_order_int_asc(4, a.data(), order.data());
  EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2}));
  Zv_order_int_desc(4, a.data(), order.data());
  EXPECT_EQ(order, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(a, (std::vector<int>{7, 3, 7, 1}));

  std::vector<float> z = {0.0f, -0.0f};
  std::vector<int> zo(2);
  // 0.0 and -0.0 are equal, so both directions keep them in position order.
  Zv_order_float_asc(2, z.data(), zo.data());
  EXPECT_EQ(zo, (std::vector<int>{0, 1}));
  z = {-0.0f, 0.0f};
  Zv_order_float_desc(2, z.data(), zo.data());
  EXPECT_EQ(zo, (std::vector<int>{0, 1}));
}

TEST(OrderFunctions, RandomArraysEqualTheQuadraticDefinition) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 1500; ++trial) {
    int n = static_cast<int>(rng() % 120);
    int distinct = 1 + static_cast<int>(rng() % 10);
    std::vector<float> f(n);
    std::vector<int> i(n);
    for (int k = 0; k < n; ++k) {
      unsigned r = rng() % 6;
      f[k] = r == 0 ? -0.0f : r == 1 ? 0.0f : static_cast<float>(static_cast<int>(rng() % distinct) - 3) * 0.25f;
      i[k] = (rng() % 30 == 0) ? (rng() % 2 ? INT32_MIN : INT32_MAX) : static_cast<int>(rng() % distinct) - 3;
    }
    std::vector<int> got(n);
    Zv_order_float_asc(n, f.data(), got.data());
    ASSERT_EQ(got, reference_order(f, true)) << "float asc, trial " << trial;
    Zv_order_float_desc(n, f.data(), got.data());
    ASSERT_EQ(got, reference_order(f, false)) << "float desc, trial " << trial;
    Zv_order_int_asc(n, i.data(), got.data());
    ASSERT_EQ(got, reference_order(i, true)) << "int asc, trial " << trial;
    Zv_order_int_desc(n, i.data(), got.data());
    ASSERT_EQ(got, reference_order(i, false)) << "int desc, trial " << trial;
  }
}

TEST(OrderFunctions, ExtremeFloatsRankLikeTheirValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float big = std::numeric_limits<float>::max();
  std::vector<float> a = {inf, -tiny, 0.0f, -inf, tiny, -big, big, -0.0f, 1.0f, -1.0f, inf};
  std::vector<int> got(a.size());
  Zv_order_float_asc(static_cast<int>(a.size()), a.data(), got.data());
  EXPECT_EQ(got, reference_order(a, true));
  Zv_order_float_desc(static_cast<int>(a.size()), a.data(), got.data());
  EXPECT_EQ(got, reference_order(a, false));
}

TEST(OrderFunctions, NaNValuesRankLastByPosition) {
  // The defining search never finds a NaN (it equals nothing) and would run off
  // the array; here NaN ranks after every number, ties by position.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a = {nan, 2.0f, nan, -1.0f, 2.0f};
  std::vector<int> got(5);
  Zv_order_float_asc(5, a.data(), got.data());
  // Ascending order puts -1 at 3, then the 2s at 1 and 4, then the NaNs at 0 and 2.
  EXPECT_EQ(got, (std::vector<int>{3, 1, 4, 0, 2}));
  Zv_order_float_desc(5, a.data(), got.data());
  EXPECT_EQ(got, (std::vector<int>{1, 4, 3, 0, 2}));
}

TEST(OrderFunctions, ZeroCountWritesNothing) {
  float f = 1.0f;
  int i = 1, order = -7;
  Zv_order_float_asc(0, &f, &order);
  Zv_order_float_desc(0, &f, &order);
  Zv_order_int_asc(0, &i, &order);
  Zv_order_int_desc(0, &i, &order);
  EXPECT_EQ(order, -7);
}

TEST(Gathers, OrderAndGatherGiveTheSortedArray) {
  std::vector<float> f = {2.5f, -1.0f, 2.5f, 0.0f, 9.0f};
  std::vector<int> order(5);
  Zv_order_float_desc(5, f.data(), order.data());
  std::vector<float> sorted(5);
  Zv_select_float(5, f.data(), order.data(), sorted.data());
  EXPECT_EQ(sorted, (std::vector<float>{9.0f, 2.5f, 2.5f, 0.0f, -1.0f}));

  std::vector<int> src = {10, 20, 30};
  std::vector<int> idx = {2, 2, 0, 1};
  std::vector<int> dst(4, 0);
  // Each output k is src[idx[k]], so an index may repeat. Here {2, 2, 0, 1} gives {30, 30, 10,
  // 20}.
  Zv_select_int(4, src.data(), idx.data(), dst.data());
  EXPECT_EQ(dst, (std::vector<int>{30, 30, 10, 20}));
  int untouched = 5;
  // A count of zero must leave the output as it was.
  Zv_select_int(0, src.data(), idx.data(), &untouched);
  EXPECT_EQ(untouched, 5);
}

// ---------------------------------------------------------------------------
// String sort
// ---------------------------------------------------------------------------

TEST(StringSort, MixedCaseAndPrefixesSortByBytes) {
  char b[] = "b", a[] = "a", ab[] = "ab", B[] = "B";
  char *v[] = {b, a, ab, B};
  // Bytes compare as unsigned values: 'B' comes before 'a', and "a" comes before its extension
  // "ab".
  Zv_sort_string_asc(4, v);
  EXPECT_EQ(v[0], B);
  EXPECT_EQ(v[1], a);
  EXPECT_EQ(v[2], ab);
  EXPECT_EQ(v[3], b);
}

TEST(StringSort, RandomListsEqualTheBubbleSortPointerForPointer) {
  std::mt19937 rng(5);
  // One character lies above 127, so strcmp's unsigned byte comparison puts it after the others.
  const char alphabet[] = {'a', 'b', 'B', '\xe9', '0'};
  for (int trial = 0; trial < 300; ++trial) {
    int n = static_cast<int>(rng() % 60);
    std::vector<std::string> texts(n);
    for (std::string &t : texts) {
      int len = static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) t.push_back(alphabet[rng() % 5]);
    }
    // Every string its own block, so equal texts are told apart by address.
    std::vector<std::vector<char>> blocks;
    for (const std::string &t : texts) blocks.emplace_back(t.c_str(), t.c_str() + t.size() + 1);
    std::vector<char *> got, expected;
    for (auto &blk : blocks) got.push_back(blk.data());
    expected = got;
    reference_string_sort(expected);
    // Pointer equality shows that equal strings keep the relative order the bubble sort gives
    // them.
    Zv_sort_string_asc(n, got.data());
    ASSERT_EQ(got, expected) << "trial " << trial;
  }
}

TEST(StringSort, CountsOfZeroAndOneChangeNothing) {
  char x[] = "z", y[] = "a";
  char *v[] = {x, y};
  Zv_sort_string_asc(0, v);
  // A single element has nothing to compare, and a count of zero touches nothing.
  Zv_sort_string_asc(1, v);
  EXPECT_EQ(v[0], x);
  EXPECT_EQ(v[1], y);
}

}  // namespace
