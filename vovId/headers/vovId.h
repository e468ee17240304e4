// vovId: neuroimaging support library.
//
// One public header, grouped by module in the order of the layers: runtime,
// memory, files, images, grid, clusters, statistics, matrices, system, console.
// Every function that allocates for its caller hands the block over; release it
// with free() unless the declaration says otherwise. Functions whose name ends
// in _or_die report failure through Zv_error (message on standard output,
// back-trace on standard error, exit status 1).
#ifndef VOVID_H
#define VOVID_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_permutation.h>
#include <zlib.h>

// ---------------------------------------------------------------------------
// Shared records
// ---------------------------------------------------------------------------

/// A point: three signed 16-bit coordinates (millimetres in the grid functions).
struct voxel {
  short x;
  short y;
  short z;
};

/// The 348-byte header of the NIfTI-1 standard, field for field.
struct nifti_1_header {
  int sizeof_hdr;
  char data_type[10];
  char db_name[18];
  int extents;
  short session_error;
  char regular;
  char dim_info;
  short dim[8];
  float intent_p1;
  float intent_p2;
  float intent_p3;
  short intent_code;
  short datatype;
  short bitpix;
  short slice_start;
  float pixdim[8];
  float vox_offset;
  float scl_slope;
  float scl_inter;
  short slice_end;
  char slice_code;
  char xyzt_units;
  float cal_max;
  float cal_min;
  float slice_duration;
  float toffset;
  int glmax;
  int glmin;
  char descrip[80];
  char aux_file[24];
  short qform_code;
  short sform_code;
  float quatern_b;
  float quatern_c;
  float quatern_d;
  float qoffset_x;
  float qoffset_y;
  float qoffset_z;
  float srow_x[4];
  float srow_y[4];
  float srow_z[4];
  char intent_name[16];
  char magic[4];
};

static_assert(sizeof(nifti_1_header) == 348, "nifti_1_header must be 348 bytes");
static_assert(offsetof(nifti_1_header, extents) == 32, "extents offset");
static_assert(offsetof(nifti_1_header, session_error) == 36, "session_error offset");
static_assert(offsetof(nifti_1_header, dim) == 40, "dim offset");
static_assert(offsetof(nifti_1_header, intent_p1) == 56, "intent_p1 offset");
static_assert(offsetof(nifti_1_header, intent_code) == 68, "intent_code offset");
static_assert(offsetof(nifti_1_header, datatype) == 70, "datatype offset");
static_assert(offsetof(nifti_1_header, bitpix) == 72, "bitpix offset");
static_assert(offsetof(nifti_1_header, slice_start) == 74, "slice_start offset");
static_assert(offsetof(nifti_1_header, pixdim) == 76, "pixdim offset");
static_assert(offsetof(nifti_1_header, vox_offset) == 108, "vox_offset offset");
static_assert(offsetof(nifti_1_header, scl_slope) == 112, "scl_slope offset");
static_assert(offsetof(nifti_1_header, scl_inter) == 116, "scl_inter offset");
static_assert(offsetof(nifti_1_header, slice_end) == 120, "slice_end offset");
static_assert(offsetof(nifti_1_header, cal_max) == 124, "cal_max offset");
static_assert(offsetof(nifti_1_header, glmax) == 140, "glmax offset");
static_assert(offsetof(nifti_1_header, qform_code) == 252, "qform_code offset");
static_assert(offsetof(nifti_1_header, sform_code) == 254, "sform_code offset");
static_assert(offsetof(nifti_1_header, quatern_b) == 256, "quatern_b offset");
static_assert(offsetof(nifti_1_header, srow_x) == 280, "srow_x offset");
static_assert(offsetof(nifti_1_header, srow_y) == 296, "srow_y offset");
static_assert(offsetof(nifti_1_header, srow_z) == 312, "srow_z offset");
static_assert(offsetof(nifti_1_header, magic) == 344, "magic offset");

/// One question of a console dialogue (see Zv_input).
struct input {
  char label[50000];
  char type;
  float min;
  float max;
  int precision;
  int n_options;
  char **options;
  char text[50000];
  float value;
  voxel coordinates;
};

// ---------------------------------------------------------------------------
// Runtime: fatal errors, back-trace, settings strings, GSL hook (vovId)
// ---------------------------------------------------------------------------

/// Size of every formatting buffer of the library, terminating NUL included.
constexpr int ZV_TEXT_SIZE = 50000;

/// Prints the formatted message as a warning with the closing sentence, the
/// back-trace on standard error, and ends the process with status 1.
[[noreturn]] void Zv_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Writes the calling stack between two banners to file descriptor 2.
void print_backtrace();
/// GSL error handler: prints the report, sets gsl_zvlmba_error_found, returns.
void gsl_Zvlmba_handler(const char *reason, const char *file, int line, int gsl_errno);
/// Set to 1 by gsl_Zvlmba_handler; reset to 0 by its users.
extern int gsl_zvlmba_error_found;

/// The four 50,000-byte settings strings (the arrays themselves, writable).
char *get_zvs_programdir();
char *get_zvs_helptopic();
char *get_zvs_helpurl();
char *get_zvs_atlaspath();
/// Copies path into the atlas-path string; a path that does not fit is fatal.
void set_zvs_atlaspath(char *path);

/// Formats into buf (size bytes); a text that does not fit ends the process
/// through Zv_error. The one bounded formatter every 50,000-byte buffer uses.
void Zv_vformat(char *buf, int size, const char *fmt, va_list ap);

// ---------------------------------------------------------------------------
// Memory: allocators that never return null, byte-order swaps (vovId_memory)
// ---------------------------------------------------------------------------

/// calloc of count elements of size bytes; null is fatal ("Insufficient memory\n").
void *innerZv_calloc(int count, int size);
/// malloc of count × size bytes (product in 64 bits); null or a negative argument is fatal.
void *innerZv_malloc(int count, int size);
float *Zv_calloc_float(int n);
int *Zv_calloc_int(int n);
char *Zv_malloc_char(int n);
unsigned char *Zv_malloc_unsigned_char(int n);
short *Zv_malloc_short(int n);
float *Zv_malloc_float(int n);
int *Zv_malloc_int(int n);
voxel *Zv_malloc_voxel(int n);
char **Zv_malloc_pchar(int n);
float **Zv_malloc_pfloat(int n);
int **Zv_malloc_pint(int n);

/// Reverse the bytes of one value in place (bit patterns preserved).
void Zv_swap_endian_short(short *p);
void Zv_swap_endian_int(int *p);
void Zv_swap_endian_float(float *p);

// ---------------------------------------------------------------------------
// Files: existence test and opening by printf-style path (vovId_files)
// ---------------------------------------------------------------------------

/// True when the formatted path exists (directories count, links followed).
bool Zv_file_exists(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// fopen "r"; null on failure.
FILE *Zv_openr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// fopen "r"; fatal "File '%s' not found" on failure.
FILE *Zv_openr_or_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// gzopen "rb" (plain files read through unchanged); fatal on failure.
gzFile Zv_openr_gz_or_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// fopen "w"; null on failure.
FILE *Zv_openw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// fopen "w"; fatal "File '%s' not writable" on failure.
FILE *Zv_openw_or_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// gzopen with mode "wb9" followed by the strategy letter c; fatal on failure.
gzFile Zv_openw_gz_or_die(char c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// fopen "a"; null on failure.
FILE *Zv_opena(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// fopen "a"; fatal "File '%s' not writable" on failure.
FILE *Zv_opena_or_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Images: NIfTI-1 reading (vovId_nifti)
// ---------------------------------------------------------------------------

/// Loads every volume of a .nii, .nii.gz or .hdr/.img image (a path without
/// extension is completed by probing) as floats, scaled, header in native
/// order. data must have room for every volume; each volume is the caller's
/// (free). Returns the file kind: 1 gzip, 2 single file, 3 pair. Failures are fatal.
int Zv_load_nifti(nifti_1_header *hdr, int *volumes, int *length, float **data, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/// As above, for a data array with room for capacity volumes: an image with
/// more volumes is refused (fatal) before anything is allocated.
int Zv_load_nifti(nifti_1_header *hdr, int *volumes, int *length, float **data, int capacity,
                  const char *fmt, ...) __attribute__((format(printf, 6, 7)));
/// Loads an image that must hold exactly one volume; fatal otherwise.
int Zv_load_nifti_one_or_die(nifti_1_header *hdr, int *length, float **data, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/// Loads an atlas image: counts[0] volumes, counts[1] voxels per volume.
void Zv_load_atlas_nifti(char *path, float **data, unsigned int *counts);

// ---------------------------------------------------------------------------
// Grid: image-grid conversions and the neighbour index (vovId_voxels)
// ---------------------------------------------------------------------------

/// Linear index of the grid position holding millimetre point v, or -1 when
/// border is set and the position lies in the two outermost layers.
int Zv_index_from_voxel(voxel v, short *imgdim, float *pixdim, float *nifti0, char border);
/// Millimetre coordinates of the grid position with linear index index.
voxel Zv_voxel_from_index(int index, short *imgdim, float *pixdim, float *nifti0);
/// Up to three previous face neighbours of voxel v inside mask, with codes
/// 4 (x), 10 (y), 12 (z); returns how many were found.
int Zv_get3PrevNeighbors(int v, float *mask, int *indsVoxels, int *indsNeighbors, short *imgdim,
                         float *pixdim, float *nifti0);
/// Writes the 24-byte neighbour record of every grid voxel to out, for
/// connectivity 3 (previous neighbours inside mask, with codes) or 6 (all six
/// face neighbours whose mask value is not 0); other values write nothing.
/// Identical to calling the two conversions per candidate, computed per axis.
/// Returns the number of records written.
long Zv_write_neighbour_index(FILE *out, int connectivity, float *mask, short *imgdim, float *pixdim,
                              float *nifti0);

// ---------------------------------------------------------------------------
// Memory: string vectors, text tables and memory helpers (vovId_memory)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Memory: matrix accessors and allocation (vovId_memory)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Files: float-array files and packing under a mask (vovId_files)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Files: directories, copying, moving and paths (vovId_files)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Images: NIfTI-1 writing (vovId_nifti)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Images in space: header transform and trilinear resampling (vovId_nifti_space)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Grid: standard grid, distances, nearest region (vovId_voxels)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Grid: coordinate spaces and in-place transforms (vovId_voxels)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Grid: Gaussian smoothing (vovId_voxels)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Clusters: neighbourhood offsets, components, peaks (vovId_nifti_clusters)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Clusters: grouping of points by distance (vovId_voxels)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Reports: atlas labels and the HTML cluster report (vovId_nifti_report)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Statistics: distribution functions and score conversions (vovId_maths_distributions)
// ---------------------------------------------------------------------------

// Thin wrappers over Rmath with fixed flags (lower tail unless noted); no
// argument is checked: out-of-domain input returns what Rmath returns (NaN).

/// Standard normal density at z.
double Zv_dz(double z);
/// Standard normal lower-tail probability of z.
double Zv_pz(double z);
/// Natural logarithm of the standard normal lower-tail probability of z.
double Zv_pz_log(double z);
/// Standard normal quantile of probability p.
double Zv_qz(double p);
/// Lower-tail probability of t with df degrees of freedom.
double Zv_pt(double t, double df);
/// Quantile of the t distribution with df degrees of freedom.
double Zv_qt(double p, double df);
/// Lower-tail F probability; its natural logarithm when log_p is nonzero.
double Zv_pf(double x, double df1, double df2, int log_p);
/// Lower-tail chi-squared probability.
double Zv_pchisq(double x, double df);
/// Chi-squared quantile; p is read as a natural-log probability when log_p is nonzero.
double Zv_qchisq(double p, double df, int log_p);
/// Lower-tail probability of the non-central t distribution.
double Zv_pnt(double t, double df, double ncp);
/// Binomial probability of exactly x successes in n trials.
double Zv_dbinom(double x, double n, double p);
/// Binomial probability of at most x successes in n trials.
double Zv_pbinom(double x, double n, double p);
/// z score with the lower-tail probability of chi-squared x (log scale, finite for large x).
double Zv_chisq2z(double x, double df);
/// z score with the lower-tail probability of t (log scale, finite for large t).
double Zv_t2z(double t, double df);
/// t value (df degrees of freedom) with the lower-tail probability of z (log scale, finite for large z).
double Zv_z2t(double z, double df);


// ---------------------------------------------------------------------------
// Statistics: descriptive statistics, effect sizes, tests, random integers (vovId_maths)
// ---------------------------------------------------------------------------

// Samples are float arrays with an int count; sums run in double. Nothing is
// validated: empty samples, a single value or nu <= 1 give NaN or infinities.

/// Absolute value.
float Zv_abs(float x);
/// ln(1 + x) through log1pf.
float Zv_log1p(float x);
/// Nearest integer, halves away from zero (computed in double).
float Zv_round(float x);
/// ln Gamma(x) for x > 0 by a six-term Lanczos series.
float Zv_loggamma(float x);
/// Arithmetic mean of n values.
float Zv_mean(int n, float *values);
/// Sample variance (divisor n - 1) about the given mean.
float Zv_var_knowing_mean(int n, float *values, float mean);
/// Sample variance (divisor n - 1).
float Zv_var(int n, float *values);
/// Square root of Zv_var_knowing_mean.
float Zv_sd_knowing_mean(int n, float *values, float mean);
/// Sample standard deviation (divisor n - 1).
float Zv_sd(int n, float *values);
/// Fraction of the n ascending reference values strictly below x (n >= 1).
float Zv_float2complp(float x, int n, float *reference);
/// Fraction of the n ascending reference integers strictly below x (n >= 1).
float Zv_int2complp(int x, int n, int *reference);
/// Effect size d times Hedges' correction J(nu).
float Zv_unbias_d(float d, float nu);
/// Effect size d divided by Hedges' correction J(nu).
float Zv_rebias_d(float d, float nu);
/// Corrected effect size of a one-sample t with n observations.
float Zv_d_from_t_one(float t, float n);
/// Corrected effect size of a two-sample t with group sizes n1 and n2.
float Zv_d_from_t_two(float t, float n1, float n2);
/// One-sample t of a corrected effect size.
float Zv_t_from_d_one(float d, float n);
/// Two-sample t of a corrected effect size.
float Zv_t_from_d_two(float d, float n1, float n2);
/// Pooled standard deviation of two groups.
float Zv_pooled_sd(float n1, float sd1, float n2, float sd2);
/// Describes N(mu, sigma^2) truncated to [lo, hi] as a two-point distribution
/// on {lo, hi}: out[0] = probability of hi, out[1] = variance ratio; a mass
/// below 1e-5 writes out[0] = -1 and leaves out[1] alone.
void Zv_truncnorm2pseudobinom(float *out, float mu, float sigma, float lo, float hi);
/// Power of a two-sample t-test with critical value t_thr for effect size d.
double Zv_power_t2n_test_from_t_thr(double n1, double n2, double d, double t_thr);
/// Power of a one-sample t-test with critical value t_thr for effect size d.
double Zv_power_t2n_test_from_t_thr(double n, double d, double t_thr);
/// Two-sided exact binomial p-value of x successes in n trials (not capped at 1).
double Zv_binom_test(double x, double n, double p);
/// Random integer from 1 to n; reseeds srand before every rand(). n < 1 is fatal.
int Zv_runif_int(int n);


// ---------------------------------------------------------------------------
// Statistics: p-value maps (vovId_voxels)
// ---------------------------------------------------------------------------

// Complementary p-values (fraction of an ascending null sample of m values
// strictly below the statistic) of a map of n t or z statistics. Negative
// statistics are looked up as magnitudes in the negative sample and given a
// minus sign. Nothing is validated.

/// Fills positive (n floats) and negative (n floats) at every voxel; 0 where a
/// map does not apply (zero, NaN or the other sign).
void Zv_t_or_z_to_p(int n, float *statistics, int m, float *positive_null, float *negative_null, float *positive,
                    float *negative);
/// Writes output (n floats) where the statistic is not exactly 0: its
/// complementary p-value if positive, else 0; other voxels keep their value.
void Zv_t_or_z_to_p2(int n, float *statistics, int m, float *null_sample, float *output);


// ---------------------------------------------------------------------------
// Matrices: matrix helpers (vovId_matrixs)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Matrices: weighted least squares and REML (vovId_matrixs)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// System: processes and browser (vovId_system)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Text: strings (vovId_strings)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Text: sorting and ordering (vovId_sort)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Console: warnings, prompts, dialogues, progress messages (vovId_input_TEXT)
// ---------------------------------------------------------------------------

/// Prints "\n\nWARNING: <message>\n" on standard output (not flushed).
void Zv_input_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // VOVID_H
