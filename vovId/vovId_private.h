// Helpers shared by the library's own sources; not installed.
#ifndef VOVID_PRIVATE_H
#define VOVID_PRIVATE_H

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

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

// Writes the reason of a failure returned to the caller into why (size
// bytes, cut to fit; nothing when why is null or size is not positive).
void innerZv_why(char *why, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The system's reason for errno value error, as those messages give it; a
// lack of memory in the library's own words, "Insufficient memory".
inline const char *innerZv_reason(int error) { return error == ENOMEM ? "Insufficient memory" : strerror(error); }
// The name a tool gave Zv_error_as_tool; empty for the library's own form.
const char *innerZv_tool_name();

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

// Opens path for writing as fopen's "wb" does, but truncates only a file that
// is not empty: truncating the empty temporary file of a save
// (Zv_replace_begin) would make some file systems write it back at its close.
// Inline, for the gzip layer is also compiled into its own test program.
inline FILE *innerZv_fopen_wb(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  bool emptied = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fd, 0) == 0;
  FILE *f = emptied ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

// A mask voxel is inside when its value compares unequal to zero (NaN counts).
inline bool innerZv_in_mask(float value) { return value != 0.0f; }

// The cluster report's statistic label and printed value for a mode: modes 2
// and above show Z scores; mode 3 prints the negation of the map's values.
inline const char *innerZv_statistic_label(int mode) { return mode >= 2 ? "DEZ-Z" : "(value)"; }
inline float innerZv_shown_value(float value, int mode) { return mode == 3 ? -value : value; }

// ---------------------------------------------------------------------------
// gzip streams of .nii.gz images, through ISA-L (vovId_gzip.cpp). Every read
// and write of a .nii.gz image goes through here.
// ---------------------------------------------------------------------------

// Reading reads what zlib's gzread reads: gzip members one after the other,
// each member's CRC and length checked at its end; bytes after a member that
// do not start another are ignored; a file that does not start like gzip is
// read as it is. A stream cut inside a member is a fault, as a member whose
// CRC does not match is: what it delivered is not vouched for.
struct innerZv_gzip_reader;

// Opens path for reading; null when it cannot be opened or its buffers cannot
// be allocated (errno says which: ENOMEM for the buffers). Ends no process.
innerZv_gzip_reader *innerZv_gzip_open(const char *path);
// Reads up to size bytes of the uncompressed stream into dest and returns how
// many arrived: fewer at the end of the stream, and at the first fault (a
// corrupt or cut stream, a member whose CRC or length does not match: the
// check belongs to the member's last byte, which is then not delivered; a cut
// found only after a member's last byte leaves that byte delivered).
// Nothing more arrives after a fault. The data are inflated straight into
// dest, whose pages are made present a few megabytes at a time just before.
int64_t innerZv_gzip_read(innerZv_gzip_reader *in, void *dest, int64_t size);
// Moves to byte offset of the uncompressed stream (forward by reading, back
// by reading again from the start). False only when the file cannot be read
// again from its start; a position past the end is reached by later reads
// delivering nothing, as with gzseek.
bool innerZv_gzip_seek(innerZv_gzip_reader *in, int64_t offset);
// Reads on to the end of the member that holds the last byte delivered, so
// that its CRC and length are checked even when data follow that byte in the
// member. False when a fault has been found, a member cut short included
// (before its trailer or anywhere else).
bool innerZv_gzip_finish(innerZv_gzip_reader *in);
// Why the stream delivered fewer bytes than were asked for, as a phrase
// ("its compressed data are invalid", "the file is empty", ...); null when
// it ended cleanly or has not ended.
const char *innerZv_gzip_damage(const innerZv_gzip_reader *in);
// Closes the file and releases the reader.
void innerZv_gzip_close(innerZv_gzip_reader *in);

// A run of bytes to write.
struct innerZv_gzip_span {
  const void *bytes;
  int64_t size;
};

// Uncompressed bytes per gzip member written: every span is cut into members
// of this size, the last one of each span shorter. Small members cost nothing
// in size (ISA-L's blocks are this small anyway) and keep the memory a save
// touches small.
constexpr int64_t innerZv_gzip_member_bytes = 128 << 10;

// Writes the spans, in order, to path (created or truncated) as one gzip
// member per innerZv_gzip_member_bytes of each span, compressed by ISA-L at
// level 1. Members are compressed by up to `threads` threads (0: as many as
// the machine has, at most 8) and written in order by the calling thread, so
// the members and the data they hold are the same for any thread count (their
// encoding may vary with where ISA-L's stream lies). Memory is taken before
// the file is created (no memory is fatal). Returns 0 when every byte was
// written and the file closed; -1 when the file could not be created; -2 when
// a write or the close failed. errno then says why (0 when nothing did); the
// caller reports the failure and removes what was written.
int innerZv_gzip_save(const char *path, const innerZv_gzip_span *spans, int count, int threads);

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

// The cluster-report page's style sheet and scripts, written into its head
// (vovId_nifti_page.cpp).
extern const char innerZv_page_style[];
extern const char innerZv_page_script[];

// Zv_connected_components_labeling_report with its element ids drawn apart
// from those already in ids (which receives them): a section among others on
// one page.
int innerZv_cluster_section(int n, float *map, float *probability, float *labels, int *top_peaks, float *atlas,
                            short *imgdim, float *pixdim, float *nifti0, FILE *stream, int mode,
                            innerZv_page_ids &ids);

// ---------------------------------------------------------------------------
// Random-effects meta-regression of one set of studies (vovId_meta_fit.cpp):
// the REML and ML estimates of tau2, safeguarded so that each is its
// likelihood's maximum, with Cochran's Q and the coefficients at tau2, and
// the weighted least-squares fits the other estimators are made of. Shared by
// the whole-brain maps and Zv_reml. Nothing here allocates or touches
// process-wide state: threads call it at once, each with scratch of its own.
// ---------------------------------------------------------------------------

// k studies with effects y, sampling variances v (finite, > 0) and design rows
// x of p doubles each, x_stride doubles apart.
struct innerZv_studies {
  int k, p;
  const double *y, *v, *x;
  long x_stride;
};

// Working memory of one fit: each array contiguous, of the length given.
// innerZv_meta_scratch_carve lays them all out in one block, or a caller
// points them at memory of its own.
struct innerZv_meta_scratch {
  double *w, *r;                                      // k each
  double *qr;                                         // k x (p + 1)
  double *m1, *m2, *m3, *factor, *inverse, *product;  // p x p each
  double *xwy, *beta;                                 // p each
  // What innerZv_meta_estimate writes for each coefficient (p each): the
  // standard error, the z or t statistic, its two-sided p-value and the
  // confidence interval.
  double *se, *statistic, *p_value, *ci_lb, *ci_ub;
};

// Doubles of scratch for k studies and p columns.
long innerZv_meta_scratch_doubles(int k, int p);
// The scratch arrays laid out in block, of innerZv_meta_scratch_doubles(k, p).
innerZv_meta_scratch innerZv_meta_scratch_carve(double *block, int k, int p);

enum class innerZv_meta_status {
  ok,
  singular,    // a design column within 1e-10 of the span of the others
  no_maximum,  // the log-likelihood is not finite where the maximum must lie
};

struct innerZv_meta_fit {
  innerZv_meta_status status;
  double tau2;      // the estimate; NaN unless ok
  double q;         // Cochran's Q of the fixed-effect fit (weights 1 / v); NaN unless ok
  double trace_p0;  // tr P of that fit, sum w - tr((X'WX)^-1 X'W^2X); NaN unless ok
  int iterations;   // Fisher-scoring steps (and the ladder's); where the
                    // safeguarded search ran, minus the steps and the
                    // search's evaluations together
};

// Fits the model by REML: tau2 is the maximum of the restricted likelihood
// over tau2 >= 0. Fisher scoring from max(0, var(y) - mean(v)), steps that
// would make tau2 negative halved, stops where a step is at most 1e-10 of
// tau2 + mean(v) and the likelihood's quadratic model rises by at most 1e-8
// beyond it, or where the step no longer changes tau2. Such a stop stands
// where the variances spread by at most 1e6, every step taken pointed toward
// it, the likelihood at 0 is not higher, and (where the weights are
// unbalanced or the likelihood bends up beside 0) a ladder of slopes shows no
// second maximum. Anywhere else (a cycle, steps that swing ever wider, 1000
// steps, a wider spread, a second maximum) the safeguarded search finds the
// maximum over [0, an upper bound of the data]. On ok, scratch.beta holds the
// coefficients at tau2 and scratch.inverse their covariance (X'WX)^-1, p x p.
innerZv_meta_fit innerZv_meta_reml(const innerZv_studies &studies, const innerZv_meta_scratch &scratch);
// The same for the restricted likelihood (REML) or, when not `restricted`,
// the ordinary one (ML): Fisher scoring takes the steps (y'P^2y - sum w) /
// sum w^2 for ML, and every check and the search use that likelihood.
innerZv_meta_fit innerZv_meta_maximum(const innerZv_studies &studies, bool restricted,
                                      const innerZv_meta_scratch &scratch);

// One weighted least-squares fit: scratch.w the weights, scratch.beta the
// coefficients, scratch.inverse (X'WX)^-1, scratch.r the residuals; and
// what the extent asks for (the rest NaN).
struct innerZv_meta_wls {
  bool ok;         // false where X'WX is numerically singular
  double rss;      // sum w_i r_i^2 (at tau2 = 0, Cochran's Q) (rss, sums, traces)
  double ypy;      // sum (w_i r_i)^2 = y'P^2y, minus the slope of rss in tau2 (sums, traces)
  double sum_w;    // sum w_i (sums, traces)
  double trace_p;  // tr P = sum w - tr((X'WX)^-1 X'W^2X) (traces)
};
enum class innerZv_meta_extent { coefficients, rss, sums, traces };
// The smallest, largest and mean sampling variance of the studies.
struct innerZv_meta_spread {
  double v_min, v_max, mean_v;
};
innerZv_meta_spread innerZv_meta_spread_of(const innerZv_studies &studies);
// The fit with the weights 1 / (tau2 + v_i): by the normal equations where
// the weights spread by at most 1e6 and their Cholesky factor holds, else by
// the QR route of the likelihoods, which keeps its accuracy at variance
// ratios of 1e12. spread is the studies' (innerZv_meta_spread_of).
innerZv_meta_wls innerZv_meta_weighted(const innerZv_studies &studies, double tau2, innerZv_meta_extent extent,
                                      const innerZv_meta_spread &spread, const innerZv_meta_scratch &scratch);
// The ordinary least-squares fit (weights 1), with tr((I - H)V) = sum v -
// tr((X'X)^-1 X'VX) in trace_p (H the hat matrix, V the variances).
innerZv_meta_wls innerZv_meta_unweighted(const innerZv_studies &studies, const innerZv_meta_scratch &scratch);

// The restricted (REML) or the ordinary (ML) profile log-likelihood at
// tau2 >= 0 up to a constant: -1/2 (sum log(v_i + tau2) + log det X'WX +
// y'Py), the determinant only when restricted. Computed from a Householder QR
// factor of the design with rows weighted by the square roots of the weights
// normalised by the largest, which keeps its accuracy at variance ratios of
// 1e12. NaN when not finite or the weighted design is numerically singular.
double innerZv_meta_loglik(const innerZv_studies &studies, double tau2, bool restricted,
                           const innerZv_meta_scratch &scratch);

// ---------------------------------------------------------------------------
// The same fit, intercept only, for several sets of effects that share their
// sampling variances, side by side in vector lanes (vovId_meta_fit_lanes.cpp):
// the refits of a permutation test's sign flips at one voxel. A lane whose
// fit follows the path on which innerZv_meta_reml keeps Fisher scoring's stop
// gets the same bits as innerZv_meta_reml; any other lane is left for
// innerZv_meta_reml. Allocates nothing; no process-wide state.
// ---------------------------------------------------------------------------

// The sets fitted at once.
constexpr int innerZv_lanes = 8;

// Whether the processor runs the lanes (they are built for AVX2); where it
// does not, every set is to be fitted by innerZv_meta_reml.
bool innerZv_meta_reml_lanes_available();

// What the lanes share at one voxel: the k sampling variances and what
// follows from them alone. Filled by innerZv_lane_voxel_prepare.
struct innerZv_lane_voxel {
  int k;
  const double *v;   // k sampling variances (finite, > 0)
  const double *w0;  // k: 1 / v
  double v_min, v_max, mean_v;
  double inverse0, log_det0;  // Cochran's fit at tau2 = 0: (sum w0)^-1, log sum w0
  bool usable;                // false: no lane can keep scoring's stop here (the fit climbs a ladder or
                              // takes the QR route wherever it ends)
};

// Prepares the voxel of k studies with variances v (held, not copied); w0
// receives k doubles.
void innerZv_lane_voxel_prepare(innerZv_lane_voxel *voxel, int k, const double *v, double *w0);
// Doubles of work memory for k studies.
long innerZv_meta_reml_lanes_doubles(int k);
// Fits the innerZv_lanes sets of effects y (k x innerZv_lanes, study-major:
// y[i * innerZv_lanes + l] is study i's effect in set l) with the voxel's
// variances and an intercept alone. For each lane l, fitted[l] says whether
// the lane kept scoring's stop; then tau2[l] and z[l], the intercept's
// beta / se, are innerZv_meta_reml's to the bit. Elsewhere they are NaN and
// the set is to be fitted by innerZv_meta_reml.
void innerZv_meta_reml_lanes(const innerZv_lane_voxel &voxel, const double *y, double *work, double *tau2,
                             double *z, bool *fitted);
// The model of one set of studies (vovId_meta_model.cpp): every estimator of
// tau2 as metafor's rma(method = ...) computes it, the tests of the
// coefficients, heterogeneity and intervals; and the combinations of z
// scores. The per-voxel step of the whole-brain maps, and of any loop that
// refits the studies (permutations): it allocates nothing and touches no
// process-wide state.
// ---------------------------------------------------------------------------

enum class innerZv_meta_method { ee, dl, he, hs, sj, pm, eb, ml, reml };
enum class innerZv_meta_test { z, t, knha };

// What to fit. Critical values depend on the test, the level and, for t
// tests, the residual degrees of freedom: they are looked up rather than
// computed per fit (innerZv_meta_model_prepare fills the table).
struct innerZv_meta_model {
  innerZv_meta_method method = innerZv_meta_method::reml;
  innerZv_meta_test test = innerZv_meta_test::z;
  double level = 95.0;          // percent, in (0, 100)
  double z_critical = NAN;      // the normal quantile at 1 - (1 - level/100) / 2
  const double *t_critical = nullptr;  // the t quantile for df = 1 .. max_df, at [df]
  int max_df = 0;
};
// Fills model.z_critical and t_critical[0 .. max_df] (max_df + 1 doubles of
// the caller's, entry 0 unused) for the model's level, and points the model
// at them.
void innerZv_meta_model_prepare(innerZv_meta_model &model, double *t_critical, int max_df);

// Everything a fit yields but the per-coefficient values, which are left in
// the scratch: beta, se, statistic, p_value, ci_lb, ci_ub (p each).
struct innerZv_meta_result {
  innerZv_meta_status status;  // ok, singular, or no_maximum where an iterative
                               // estimator found no maximum or root
  double tau2;
  double q, qp;                // Cochran's Q (fixed-effect weights, as metafor's QE) and its p-value, k - p df
  double qm, qmp;              // omnibus test of the coefficients after the intercept (NaN with p = 1)
  double i2, h2;               // heterogeneity: I^2 (percent), H^2
  double df;                   // k - p for the t and knha tests, infinity for z
  double pi_lb, pi_ub;         // prediction interval of the intercept-only model (NaN with p > 1)
  int iterations;              // the estimator's steps (0 for closed forms); negative where a
                               // safeguarded search or bracketing found the estimate
};

// Fits the model to the studies (k > p, v > 0, x finite); spread, when not
// null, is theirs (innerZv_meta_spread_of), as a caller that gathered the
// studies may know it. Every value is NaN unless status is ok.
innerZv_meta_result innerZv_meta_estimate(const innerZv_studies &studies, const innerZv_meta_model &model,
                                          const innerZv_meta_scratch &scratch,
                                          const innerZv_meta_spread *spread = nullptr);

// Stouffer's and Fisher's combinations of k z scores, as
// scipy.stats.combine_pvalues of their one-sided p-values Phi(-z): Stouffer's
// z = sum w z / sqrt(sum w^2) (weights w, null: all 1); Fisher's chi^2 =
// -2 sum log Phi(-z_i) with 2k df. Returns the combined one-sided p-value and
// its z score, Phi^-1(1 - p), both computed on the log scale.
enum class innerZv_meta_combination { stouffer, fisher };
struct innerZv_meta_combined {
  double z, p;
};
innerZv_meta_combined innerZv_meta_combine(innerZv_meta_combination method, int k, const double *z,
                                           const double *weights);

// The conversion of a study's t statistic into Hedges' g and its variance,
// as metafor's escalc gives them (measure "SMN" for one group of n, "SMD"
// for two groups of n1 and n2; default variance type "LS"): g = scale t,
// v = base + slope g^2, with the study's constants computed once.
struct innerZv_t_conversion {
  double scale, base, slope;
  double g(double t) const { return scale * t; }
  double v(double g) const { return base + slope * g * g; }
};
innerZv_t_conversion innerZv_t_conversion_one(double n);
innerZv_t_conversion innerZv_t_conversion_two(double n1, double n2);

#endif  // VOVID_PRIVATE_H
