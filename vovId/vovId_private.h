// Helpers shared by the library's own sources; not installed.
#ifndef VOVID_PRIVATE_H
#define VOVID_PRIVATE_H

#include <climits>
#include <cmath>
#include <new>

#include "vovId.h"

// Formats the variadic arguments after `fmt` once into a new local 50,000-byte
// buffer named `buf`; a text that does not fit is fatal. The result is used
// literally afterwards, never as a format again.
#define ZV_FORMAT(buf, fmt)                   \
  char buf[ZV_TEXT_SIZE];                     \
  do {                                        \
    va_list zv_ap_;                           \
    va_start(zv_ap_, fmt);                    \
    Zv_vformat(buf, sizeof buf, fmt, zv_ap_); \
    va_end(zv_ap_);                           \
  } while (0)

// Formats into buf, a 50,000-byte buffer, with the library's bounded
// formatter: a text that does not fit is fatal.
void innerZv_format(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the process through Zv_error with the allocators' message,
// "Insufficient memory": the one route of every allocation that fails.
[[noreturn]] void innerZv_no_memory();

// Runs work(), ending a failed allocation inside it (std::bad_alloc from a
// standard container) through innerZv_no_memory rather than an abort. Wraps
// the library's code that works with standard containers.
template <typename Work>
decltype(auto) innerZv_or_no_memory(Work &&work) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    innerZv_no_memory();
  }
}

// Called before the library's own GSL calls: when GSL's default handler (which
// aborts) is current, installs one that ends through Zv_error with GSL's reason
// (exit status 1); a handler installed by the caller stays in charge. Returns
// the handler to hand to innerZv_gsl_unguard afterwards.
gsl_error_handler_t *innerZv_gsl_guard();
// Undoes innerZv_gsl_guard, given what it returned.
void innerZv_gsl_unguard(gsl_error_handler_t *previous);

// Float to int truncating toward zero, defined for every input: NaN and
// values outside the int range give INT_MIN, which is what x86-64's own
// conversion instruction yields, so results match a plain cast on this
// platform without relying on undefined behaviour.
inline int innerZv_trunc_int(float f) {
  if (!(f > -2147483904.0f && f < 2147483648.0f)) return INT_MIN;
  return static_cast<int>(f);
}

// First position from j on whose value equals `wanted`, or n; whole blocks
// without a match are passed over with one branch each.
inline int innerZv_next_equal(const float *a, int j, int n, float wanted) {
  while (j + 16 <= n) {
    int found = 0;
    for (int t = 0; t < 16; t++) found |= a[j + t] == wanted;
    if (found) break;
    j += 16;
  }
  while (j < n && !(a[j] == wanted)) j++;
  return j;
}

// The local peaks of one region given as its voxels' indexes in ascending
// order: exactly what Zv_threshold_find_local_peaks finds when the mask selects
// those voxels, at a cost in the region's size rather than the volume's.
int innerZv_local_peaks_among(int *peak_indexes, float *peak_values, const int *voxels, int count, int n,
                              const float *map, short *imgdim);

// A mask voxel is inside when its value compares unequal to zero (NaN counts).
inline bool innerZv_in_mask(float value) { return value != 0.0f; }

// The cluster report's statistic label and printed value for a mode: modes 2
// and above show Z scores; mode 3 prints the negation of the map's values.
inline const char *innerZv_statistic_label(int mode) { return mode >= 2 ? "DEZ-Z" : "(value)"; }
inline float innerZv_shown_value(float value, int mode) { return mode == 3 ? -value : value; }

// The element ids already written on one page (c plus a number from
// Zv_runif_int(kRange)): an open-addressing set of positive integers (0 marks a
// free slot) that grows as ids come, so that the sections of a page with
// several reports never share one. Allocation failure is fatal.
class innerZv_page_ids {
 public:
  static constexpr int kRange = 100000000;
  innerZv_page_ids() = default;
  ~innerZv_page_ids();
  innerZv_page_ids(const innerZv_page_ids &) = delete;
  innerZv_page_ids &operator=(const innerZv_page_ids &) = delete;
  // Makes room for `more` ids beyond those held.
  void reserve(int more);
  // Adds id; false when it was already there.
  bool insert(int id);

 private:
  long capacity_ = 0;  // a power of two, or 0 before the first id
  int used_ = 0;
  int *slots_ = nullptr;
};

// Zv_connected_components_labeling_report with its element ids drawn apart
// from those already in ids (which receives them): a section among others on
// one page.
int innerZv_cluster_section(int n, float *map, float *probability, float *labels, int *top_peaks, float *atlas,
                            short *imgdim, float *pixdim, float *nifti0, FILE *stream, int mode,
                            innerZv_page_ids &ids);

#endif  // VOVID_PRIVATE_H
