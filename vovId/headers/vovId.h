/// \file
/// vovId: neuroimaging support library.
///
/// One public header, grouped by module in the order of the layers: runtime,
/// memory, files, images, grid, clusters, reports, statistics, matrices,
/// meta-analysis, system, text, console.
/// Every function that allocates for its caller hands the block over; release it
/// with free() unless the declaration says otherwise. Functions whose name ends
/// in _or_die report failure through Zv_error (message on standard output,
/// back-trace on standard error, exit status 1).
#ifndef VOVID_H
#define VOVID_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_permutation.h>
#include <zlib.h>

// The groups of the API reference, one per layer. Each section below adds its
// declarations to one of them (\addtogroup) under its own heading (\name).

/// \defgroup records Shared records
/// The point, the NIfTI-1 header and the question record that the modules share.

/// \defgroup runtime Runtime
/// Fatal errors and the back-trace, the settings strings, the GSL error hook
/// (vovId/vovId.cpp).

/// \defgroup memory Memory
/// Allocators that never return null, byte-order swaps, string vectors, text
/// tables and matrix accessors (vovId/vovId_memory.cpp).

/// \defgroup files Files
/// Opening files by printf-style path, float-array files, directories, copying
/// and paths (vovId/vovId_files.cpp); saving whole files by atomic replacement
/// (vovId/vovId_files_save.cpp); output sets committed all or nothing
/// (vovId/vovId_output_set.cpp).

/// \defgroup images Images
/// NIfTI-1 reading and writing (vovId/vovId_nifti.cpp), a header's
/// millimetre-to-voxel transform and trilinear resampling
/// (vovId/vovId_nifti_space.cpp); many images packed under a mask in one block
/// (vovId/vovId_nifti_block.cpp).

/// \defgroup grid Grid
/// Image-grid and standard-grid conversions, neighbour indexes, coordinate
/// spaces and Gaussian smoothing (vovId/vovId_voxels.cpp).

/// \defgroup clusters Clusters
/// Neighbourhood offsets, 26-connected components and local peaks
/// (vovId/vovId_nifti_clusters.cpp); threshold-free cluster enhancement and
/// cluster extents of maps packed under a mask (vovId/vovId_nifti_tfce.cpp);
/// grouping of points by distance (vovId/vovId_voxels.cpp).

/// \defgroup reports Reports
/// Atlas region names and the HTML cluster report (vovId/vovId_nifti_report.cpp);
/// the report page with its glass-brain figure (vovId/vovId_nifti_figure.cpp);
/// the two-sided report page of a z map (vovId/vovId_nifti_report_z.cpp).

/// \defgroup statistics Statistics
/// Distribution functions and score conversions over Rmath
/// (vovId/vovId_maths_distributions.cpp), descriptive statistics, effect sizes,
/// power, tests, random integers and Benjamini-Hochberg adjusted p-values
/// (vovId/vovId_maths.cpp), p-value maps
/// (vovId/vovId_voxels.cpp).

/// \defgroup matrices Matrices
/// GSL matrix helpers, weighted least squares and REML
/// (vovId/vovId_matrixs.cpp).

/// \defgroup meta Meta-analysis
/// Whole-brain meta-analysis maps: voxelwise random-effects meta-regression by
/// any of metafor's estimators of tau2, and combinations of z maps, on all
/// cores (vovId/vovId_meta_maps.cpp, the per-voxel model in
/// vovId/vovId_meta_model.cpp and vovId/vovId_meta_fit.cpp); study lists read
/// from a table (vovId/vovId_studies.cpp); permutation tests of the maps with
/// voxel, TFCE and cluster-extent family-wise error
/// (vovId/vovId_meta_permutation.cpp).
///
/// The model, at every voxel: the random-effects meta-regression y_i = x_i'beta + u_i + e_i
/// with u_i ~ N(0, tau2) and e_i ~ N(0, v_i) over the studies that count there:
/// effect and variance finite, variance > 0, design row finite. tau2 is
/// estimated as metafor's rma(method = ...) estimates it, truncated at 0:
///   EE (FE)  0;
///   DL       DerSimonian-Laird, (Q - (k - p)) / tr P at the weights 1 / v;
///   HE       Hedges, from the unweighted fit: (RSS - tr((I - H)V)) / (k - p);
///   HS       Hunter-Schmidt, (Q - k) / sum(1 / v);
///   SJ       Sidik-Jonkman, t0 Q(t0) / (k - p) with t0 = sum (y - mean y)^2 / k;
///   PM       Paule-Mandel, the root of the generalised Q statistic at k - p;
///   EB       empirical Bayes, its own iteration from HE to the same root;
///   ML, REML the maximum of the ordinary or restricted likelihood over tau2 >= 0.
/// The likelihood maxima: Fisher scoring in double precision from max(0,
/// var(y) - mean(v)), steps that would make tau2 negative halved (the
/// estimator of Zv_reml, at O(k p^2) per step), finds them at most voxels: its
/// stop (a step at most 1e-10 of tau2 + mean(v) whose quadratic model of the
/// likelihood rises by at most 1e-8 beyond it, or a step that no longer
/// changes tau2) stands where every step pointed toward it, the likelihood at
/// tau2 = 0 is not higher (as metafor checks), the largest variance is within
/// 1e6 of the smallest (the scoring sums lose digits beyond), and, where one
/// study outweighs the rest (the weights' effective number at 0 below k / 2)
/// or the likelihood bends up beside a maximum at 0, the slope's sign on a
/// ladder of tau2 values shows no second maximum. Elsewhere (a cycle, steps
/// swinging ever wider, 1000 steps, a wider spread of variances, a second
/// maximum) a safeguarded search takes over: Newton or Fisher steps halved
/// while the likelihood would fall, then the likelihood on a grid over [0, an
/// upper bound of the data] refined by Brent's method around its maxima,
/// computed from a QR factor with the weights over their largest, which keeps
/// its accuracy at variance ratios of 1e12. The Paule-Mandel root: Q(tau2)
/// falls strictly and convexly, and Newton's steps on 1 / Q inside the bracket
/// of the values seen (bisection where they leave it) reach it to 1e-10 of
/// tau2 + mean(v); EB's iteration stops at a step of that size, or hands over
/// to the same bracketed root after 1000 steps.
/// The coefficients, standard errors and tests are those at tau2: z = beta /
/// se with p = 2 Phi(-|z|); t = beta / se with k - p degrees of freedom; or
/// Knapp and Hartung's t, whose standard errors are scaled by sqrt(RSS / (k -
/// p)), RSS the weighted residual sum of squares at tau2. The omnibus test of
/// the moderators (all coefficients but the intercept) is metafor's QM: Wald's
/// chi^2 with p - 1 df, or with the t and knha tests F = QM / (p - 1) with p - 1
/// and k - p df. Q is Cochran's statistic of the fixed-effect fit (weights 1 /
/// v), metafor's QE, with its p-value (k - p df). I^2 = 100 tau2 / (tau2 + s^2)
/// and H^2 = tau2 / s^2 + 1 with metafor's typical within-study variance s^2 =
/// (k - p) / tr P of the fixed-effect fit; for EE, I^2 = max(0, 100 (Q - (k -
/// p)) / Q) and H^2 = Q / (k - p). The confidence intervals are beta -+ c se and
/// the prediction interval of a model without moderators beta0 -+ c sqrt(se0^2
/// + tau2), c the normal or t (k - p df) quantile at the level, as metafor's
/// confint and predict give them.

/// \defgroup system System
/// Shell commands, direct execution and the browser (vovId/vovId_system.cpp).

/// \defgroup text Text
/// Splitting, trimming, line reading and number tests
/// (vovId/vovId_strings.cpp); sorts, orders and gathers (vovId/vovId_sort.cpp);
/// CSV tables (vovId/vovId_table.cpp).

/// \defgroup console Console
/// Console prompts and dialogues, time-stamped progress messages
/// (vovId/vovId_input_TEXT.cpp).

// ---------------------------------------------------------------------------
// Shared records
// ---------------------------------------------------------------------------
/// \addtogroup records
/// \{

/// A point: three signed 16-bit coordinates (millimetres in the grid functions).
struct voxel {
  short x;  ///< x coordinate.
  short y;  ///< y coordinate.
  short z;  ///< z coordinate.
};

// The NIfTI-1 header is the standard's record. A program that also uses the
// NIfTI-1 C library names one record through both libraries: when the
// standard's header nifti1.h (include guard _NIFTI_HEADER_) was included first
// or can be found on the include path, its definition is the one used, and
// the checks below hold it to the same 348-byte layout.
#if !defined(_NIFTI_HEADER_) && defined(__has_include)
#if __has_include(<nifti1.h>)
#include <nifti1.h>
#endif
#endif
#ifndef _NIFTI_HEADER_
/// The 348-byte header of the NIfTI-1 standard, field for field.
struct nifti_1_header {
  int sizeof_hdr;        ///< Header size: 348 (its byte order tells the file's).
  char data_type[10];    ///< Unused (ANALYZE 7.5 compatibility).
  char db_name[18];      ///< Unused (ANALYZE 7.5 compatibility).
  int extents;           ///< Unused (ANALYZE 7.5 compatibility).
  short session_error;   ///< Unused (ANALYZE 7.5 compatibility).
  char regular;          ///< Unused (ANALYZE 7.5 compatibility).
  char dim_info;         ///< Which axes are the frequency, phase and slice directions.
  short dim[8];          ///< dim[0] dimensions used; dim[1..7] sizes (x, y, z, volumes, ...).
  float intent_p1;       ///< First parameter of the intent (for example degrees of freedom).
  float intent_p2;       ///< Second parameter of the intent.
  float intent_p3;       ///< Third parameter of the intent.
  short intent_code;     ///< What the values mean (a NIFTI_INTENT_* code; 0 none).
  short datatype;        ///< Storage type of the values (a DT_* code).
  short bitpix;          ///< Bits per value.
  short slice_start;     ///< First slice index of the acquisition.
  float pixdim[8];       ///< pixdim[0] the qform sign; pixdim[1..7] voxel sizes.
  float vox_offset;      ///< Byte offset of the data in a .nii file (352 or more).
  float scl_slope;       ///< Scaling slope applied to stored values (0: none).
  float scl_inter;       ///< Scaling intercept applied to stored values.
  short slice_end;       ///< Last slice index of the acquisition.
  char slice_code;       ///< Slice acquisition order.
  char xyzt_units;       ///< Units of pixdim[1..4] (space and time).
  float cal_max;         ///< Upper end of the display range.
  float cal_min;         ///< Lower end of the display range.
  float slice_duration;  ///< Time to acquire one slice.
  float toffset;         ///< Time of the first volume.
  int glmax;             ///< Unused (ANALYZE 7.5 compatibility).
  int glmin;             ///< Unused (ANALYZE 7.5 compatibility).
  char descrip[80];      ///< Free text.
  char aux_file[24];     ///< Name of an auxiliary file.
  short qform_code;      ///< Space of the quaternion transform (0 none).
  short sform_code;      ///< Space of the srow transform (4 MNI, 3 Talairach; 0 none).
  float quatern_b;       ///< Quaternion b of the qform rotation.
  float quatern_c;       ///< Quaternion c of the qform rotation.
  float quatern_d;       ///< Quaternion d of the qform rotation.
  float qoffset_x;       ///< qform shift along x, millimetres.
  float qoffset_y;       ///< qform shift along y, millimetres.
  float qoffset_z;       ///< qform shift along z, millimetres.
  float srow_x[4];       ///< First row of the sform affine (voxel to millimetres).
  float srow_y[4];       ///< Second row of the sform affine.
  float srow_z[4];       ///< Third row of the sform affine.
  char intent_name[16];  ///< Name of the meaning of the values.
  char magic[4];         ///< "n+1" for a single .nii file, "ni1" for a .hdr/.img pair.
};
#endif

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
  char label[50000];  ///< Text shown before the question; empty shows nothing.
  char type;          ///< Kind: b yes/no, f file, n number, t or o menu, s name, v coordinates.
  float min;          ///< Lower bound of a number question.
  float max;          ///< Upper bound of a number question.
  int precision;      ///< Decimals shown in a number prompt: 0 none, -1 to -6 one to six.
  int n_options;      ///< Number of entries in options.
  char **options;     ///< Menu entries of a t or o question (released by Zv_input for t).
  char text[50000];   ///< Answer of a file or name question.
  float value;        ///< Default on entry and answer on return (yes/no, number, menu).
  voxel coordinates;  ///< Default on entry and answer on return of a coordinate question.
};

/// \}

// ---------------------------------------------------------------------------
// Runtime: fatal errors, back-trace, settings strings, GSL hook (vovId)
// ---------------------------------------------------------------------------
/// \addtogroup runtime
/// \{
/// \name Fatal errors, back-trace, settings strings, GSL hook (vovId)
/// \{

/// Size of every formatting buffer of the library, terminating NUL included.
constexpr int ZV_TEXT_SIZE = 50000;

/// The library's version, "MAJOR.MINOR.PATCH"; the tools print it for --version.
const char *Zv_version();

/// Prints the formatted message as a warning with the closing sentence, the
/// back-trace on standard error, and ends the process with status 1 (in a tool
/// that called Zv_error_as_tool, "tool: message" on standard error instead).
[[noreturn]] void Zv_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Makes Zv_error report as the command-line tool named tool (copied, at most
/// 255 bytes) from now on: one line "tool: message" on standard error (trailing
/// line feeds of the message dropped), the back-trace only when the environment
/// variable VOVID_BACKTRACE is set to anything but empty or 0, exit status 1.
/// Null gives back the library's own form. Call it first in main, before any
/// thread starts; a process made by fork inherits the choice.
void Zv_error_as_tool(const char *tool);
/// Writes the calling stack between two banners to file descriptor 2.
void print_backtrace();
/// GSL error handler: prints the report, sets gsl_zvlmba_error_found, returns.
void gsl_Zvlmba_handler(const char *reason, const char *file, int line, int gsl_errno);
/// Set to 1 by gsl_Zvlmba_handler; reset to 0 by its users.
extern int gsl_zvlmba_error_found;

// The four 50,000-byte settings strings: each accessor returns the array
// itself, writable, zeroed at start.
/// The program-directory setting (written by Zv_init, read by Zv_getprogdir).
char *get_zvs_programdir();
/// The help-topic setting.
char *get_zvs_helptopic();
/// The help-address setting.
char *get_zvs_helpurl();
/// The atlas-path setting (written by set_zvs_atlaspath).
char *get_zvs_atlaspath();
/// Copies path into the atlas-path string; a path that does not fit is fatal.
void set_zvs_atlaspath(char *path);

/// Formats into buf (size bytes); a text that does not fit ends the process
/// through Zv_error. The one bounded formatter every 50,000-byte buffer uses.
void Zv_vformat(char *buf, int size, const char *fmt, va_list ap);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Memory: allocators that never return null, byte-order swaps (vovId_memory)
// ---------------------------------------------------------------------------
/// \addtogroup memory
/// \{
/// \name Allocators that never return null, byte-order swaps (vovId_memory)
/// \{

/// calloc of count elements of size bytes; null is fatal ("Insufficient memory\n").
void *innerZv_calloc(int count, int size);
/// malloc of count × size bytes (product in 64 bits); null or a negative argument is fatal.
void *innerZv_malloc(int count, int size);
// Typed allocators for n elements over innerZv_calloc and innerZv_malloc:
// the caller frees the block; no memory is fatal.
/// n floats set to +0.0.
float *Zv_calloc_float(int n);
/// n ints set to 0.
int *Zv_calloc_int(int n);
/// n chars, uninitialised.
char *Zv_malloc_char(int n);
/// n unsigned chars, uninitialised.
unsigned char *Zv_malloc_unsigned_char(int n);
/// n shorts, uninitialised.
short *Zv_malloc_short(int n);
/// n floats, uninitialised.
float *Zv_malloc_float(int n);
/// n ints, uninitialised.
int *Zv_malloc_int(int n);
/// n voxels (6 bytes each), uninitialised.
voxel *Zv_malloc_voxel(int n);
/// n char pointers, uninitialised.
char **Zv_malloc_pchar(int n);
/// n float pointers, uninitialised.
float **Zv_malloc_pfloat(int n);
/// n int pointers, uninitialised.
int **Zv_malloc_pint(int n);

/// Reverses the two bytes of *p in place.
void Zv_swap_endian_short(short *p);
/// Reverses the four bytes of *p in place.
void Zv_swap_endian_int(int *p);
/// Reverses the four bytes of *p in place (the bit pattern, NaN payloads included, is kept).
void Zv_swap_endian_float(float *p);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Memory: string vectors, text tables and memory helpers (vovId_memory)
// ---------------------------------------------------------------------------
/// \addtogroup memory
/// \{
/// \name String vectors, text tables and memory helpers (vovId_memory)
/// \{

/// Row count of a text table (its position 0 parsed base 10; 0 when missing).
int Zv_table_nrow(char **t);
/// Column count of a text table (its position 1 parsed base 10; 0 when missing).
int Zv_table_ncol(char **t);
/// The cell string (not a copy); fatal "Table does not have this row %d" or
/// "... column %d" when out of range (row tested first).
char *TABLE(char **t, int row, int col);
/// Stores the pointer text in the cell (no copy, old cell not freed); fatal
/// "Table does not have this row" or "... column" when out of range.
void Zv_table_set(char **t, int row, int col, char *text);
/// First row whose column-0 cell equals name (strcmp), else -1; a table with
/// rows but no column is fatal through TABLE.
int Zv_get_table_row_pos(char **t, const char *name);
/// As Zv_get_table_row_pos; a missing row is fatal "Row '%s' not found in the table.".
int Zv_get_table_row_pos_or_die(char **t, const char *name);
/// Frees the 2 + nrow × ncol strings of a table (not the array); nothing when position 0 is null.
void Zv_free_table(char **t);

/// A new heap copy of the formatted text (caller frees); a text over 49,999
/// characters or out of memory is fatal.
char *Zv_malloc_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// v[k] = new heap copy of the k-th text (taken literally) for k < count; the caller frees them.
void Zv_malloc_vs_string(char **v, int count, char *s0, ...);
/// Shifts v[index … count-1] up one and stores a heap copy of text at index
/// (held within 0 … count); v needs room for count + 1 pointers.
void Zv_insert_string(int count, char **v, int index, char *text);
/// Frees v[index] and shifts the later pointers down one (the last slot keeps
/// a stale copy); nothing for an index outside 0 … count-1.
void Zv_remove_string(int count, char **v, int index);
/// First position whose string equals the formatted text, else -1.
int Zv_get_string_pos(int count, char **v, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// As Zv_get_string_pos; not found is fatal "ID '%s' not found".
int Zv_get_string_pos_or_die(int count, char **v, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// First position whose string agrees with the formatted text in the first
/// len characters (strncmp), else -1.
int Zv_get_substring_pos(int count, int len, char **v, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/// Frees v[0 … count-1] (not the array).
void Zv_free_vs_string(int count, char **v);
/// Frees v[0 … count-1] (not the array).
void Zv_free_vpv_float(int count, float **v);

/// Frees p and every further argument up to the first null pointer (the list must end with one).
void Zv_free_floats(float *p, ...);
/// Frees p and every further argument up to the first null pointer (the list must end with one).
void Zv_free_ints(int *p, ...);
/// Sets n floats to +0.0.
void Zv_memset_float(float *a, int n);
/// Sets n shorts to 0.
void Zv_memset_short(short *a, int n);
/// Exchanges *a and *b.
void Zv_swap_float(float *a, float *b);
/// Exchanges *a and *b.
void Zv_swap_int(int *a, int *b);
/// Exchanges *a and *b.
void Zv_swap_short(short *a, short *b);
/// Exchanges the two string pointers (the texts are not copied).
void Zv_swap_string(char **a, char **b);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Memory: matrix accessors and allocation (vovId_memory)
// ---------------------------------------------------------------------------
/// \addtogroup memory
/// \{
/// \name Matrix accessors and allocation (vovId_memory)
/// \{

/// Number of rows of m.
int Zv_matrix_nrow(gsl_matrix *m);
/// Number of columns of m.
int Zv_matrix_ncol(gsl_matrix *m);
/// Element (i, j) narrowed to float; an index outside m goes to GSL's error
/// handler (fatal with a clear message unless the caller installed one).
float MATRIX(gsl_matrix *m, int i, int j);
/// The same as MATRIX(m, i, j); the fourth argument has no effect.
float MATRIX(gsl_matrix *m, int i, int j, int unused);
/// Stores v (widened to double) at (i, j); an index outside m fails as for MATRIX.
void Zv_matrix_set(gsl_matrix *m, int i, int j, float v);
/// New rows × cols matrix, contents undefined; release with Zv_free_matrix.
/// A size GSL refuses is fatal with GSL's reason, memory it cannot get with
/// "Insufficient memory".
gsl_matrix *Zv_malloc_matrix(int rows, int cols);
/// New rows × cols matrix of zeros; release with Zv_free_matrix; fails as Zv_malloc_matrix.
gsl_matrix *Zv_calloc_matrix(int rows, int cols);
/// Releases a matrix (null is allowed).
void Zv_free_matrix(gsl_matrix *m);
/// Sets every element of m to 0; the two int arguments have no effect.
void Zv_memset_matrix(gsl_matrix *m, int unused_rows, int unused_cols);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Files: existence test and opening by printf-style path (vovId_files)
// ---------------------------------------------------------------------------
/// \addtogroup files
/// \{
/// \name Existence test and opening by printf-style path (vovId_files)
/// \{

// An _or_die opener that cannot get memory for its stream ends with
// "Insufficient memory" rather than its message about the path.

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

/// \}
/// \}

// ---------------------------------------------------------------------------
// Files: float-array files and packing under a mask (vovId_files)
// ---------------------------------------------------------------------------
/// \addtogroup files
/// \{
/// \name Float-array files and packing under a mask (vovId_files)
/// Float-array files hold 32-bit floats without a header, raw or as one zlib
/// stream; the count is not stored. A voxel is inside a mask when its value is
/// non-zero (NaN counts). The saves replace their file atomically (see Saving
/// whole files): one that cannot write everything returns -1 and leaves the
/// previous file as it was.
/// \{

/// Writes the values of data inside mask (n each) raw; returns how many, -1 on failure.
int Zv_save_binary(float *data, float *mask, int n, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
/// Writes the n values of data raw; returns n (0 when n <= 0), -1 on failure.
int Zv_save_binary(float *data, int n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// Writes the n values of data as one zlib stream at level 9; returns its length,
/// -2 (no file touched) when compression fails or would not shrink the data, -1 on failure.
int Zv_save_binary_Z(float *data, int n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// Allocates n zeroed floats into *out (caller frees) and reads the raw file into
/// them; returns the whole values read, -1 when the file cannot be opened or
/// read (*out untouched, nothing allocated), -2 when unallocatable (*out null).
int Zv_load_binary(float **out, int n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// Decompresses the file into the caller's *out (room for n floats), printing
/// "loadLength %d"; returns the floats produced, -1 unopenable, -2 no scratch
/// memory, -3 when out is null, -4 decompression failed (zlib's code printed).
int Zv_load_binary_Z(float **out, int n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// Allocates a zeroed volume of n floats into *out (caller frees) and unpacks the
/// packed values into the voxels inside mask; returns how many were used.
int Zv_binary_to_nifti(float *packed, float **out, float *mask, int n);
/// Allocates n floats into *out (caller frees) and packs volumes[0] under mask
/// into its start; returns the packed count.
int Zv_nifti_to_binary(float **volumes, int n, float *mask, float **out);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Files: directories, copying, moving and paths (vovId_files)
// ---------------------------------------------------------------------------
/// \addtogroup files
/// \{
/// \name Directories, copying, moving and paths (vovId_files)
/// \{

/// chdir to the formatted path; 0, or -1 when it cannot.
int Zv_chdir(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// chdir to the formatted path; 0, or fatal "Folder '%s' not found".
int Zv_chdir_or_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Creates the directory with bits 0755 less the umask; 0, or -1 (also when it exists).
int Zv_mkdir(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// 1 when the formatted path can be opened as a directory for listing, else 0.
int Zv_dir_exists(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Copies the absolute current directory into dst (50,000 bytes); an empty
/// text when the platform cannot report it (e.g. the folder was deleted).
void Zv_getdir(char *dst);
/// Copies the installation root (two folders above the program's own) into dst
/// (50,000 bytes), printing an entry and an exit line; fatal when a folder cannot be entered.
void Zv_getprogdir(char *dst, char *argv0);

/// Copies the file from (taken literally) to the formatted target in 256 KiB
/// chunks, replacing the target atomically (see Saving whole files); 0, or -1
/// after a read, write, close or synchronisation error, when the target is as
/// it was. A missing source, a target that cannot be made or no memory is
/// fatal; a file copied onto itself is left untouched.
int Zv_cp(const char *from, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Moves from to to with the shell's mv, both paths quoted so that they are
/// taken literally; the status of system(). No length limit on the paths.
int Zv_mv(const char *from, const char *to);
/// remove() of the formatted file or empty directory; 0, or -1.
int Zv_rm(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Sets the permission bits of the formatted path to exactly 0755; 0, or -1.
int Zv_chmod_x(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// 1 when the formatted path opens for writing without truncation (a missing
/// file is created empty), else 0. Never waits: a FIFO without a reader gives 0.
int Zv_file_is_writable(char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// 1 when the listing of the folder of folder+name (glued, no separator added)
/// holds an entry named exactly like its file part (case counts), else 0.
int Zv_file_exists_2(char *folder, char *name);

/// Splits path at its last '/' or '\\': folder keeps the separator, name gets
/// the rest; "." and the whole path without a separator. path is not changed
/// and may share storage with folder or name; both must hold strlen(path) + 2 bytes.
void Zv_explode_path(char *path, char *folder, char *name);
/// Replaces every backslash by '/' in place.
void Zv_convert_path_to_linux(char *path);
/// Replaces every '/' by a backslash in place.
void Zv_convert_path_to_windows(char *path);
/// Stores new strings (Zv_malloc_string) for the entries of folder (taken
/// literally) that begin with prefix and end with suffix, in ascending byte
/// order; returns their number, 0 when the folder cannot be listed. names must
/// have room for every match; release with Zv_free_vs_string.
int Zv_ls(char **names, char *folder, char *prefix, char *suffix);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Files: output sets committed all or nothing (vovId_output_set)
// ---------------------------------------------------------------------------
/// \addtogroup files
/// \{
/// \name Output sets committed all or nothing (vovId_output_set)
/// \{

/// The outputs of one run, written into a staging folder inside their folder
/// and given their names together (opaque; Zv_output_set_begin makes one).
/// After a commit the folder holds exactly the new set, with a record listing
/// it: the files of the set before it that the new one lacks are removed, when
/// they still are the files that set wrote. After a failure, a signal or a
/// crash it holds exactly the set before it (a crash is rolled back by the
/// next set begun in that folder, which removes the staging folders of dead
/// owners). Two runs writing one set at once are not supported.
struct Zv_output_set;

/// One output written by Zv_output_set_write.
struct Zv_output {
  const char *name;  ///< its file name in the set's folder
  const char *what;  ///< what it is, for messages ("map", "report")
  /// Writes the file at path; returns 0, non-zero on failure (it may also end
  /// its process: it runs in a child process of its own).
  int (*write)(const char *path, const void *context);
  const void *context;  ///< passed to write
};

/// Begins a set in folder whose record will be the file record there (a plain
/// name); first rolls back or completes, and removes, the staging folders in
/// folder whose owner process is gone. Until the set is committed or freed,
/// an exit, or a SIGHUP, SIGINT, SIGQUIT or SIGTERM left to its default action,
/// removes its staging folder. Returns the set (release with
/// Zv_output_set_free), or null with the reason in why (size bytes) when the
/// folder is missing or not writable, or memory runs out.
Zv_output_set *Zv_output_set_begin(const char *folder, const char *record, char *why, int size);
/// The folder of the set.
const char *Zv_output_set_folder(const Zv_output_set *set);
/// Adds the output called name (a plain name) to the set and returns the path
/// at which to write it, owned by the set; null with the reason in why for a
/// name that cannot be one. Adding a name again returns the same path.
const char *Zv_output_set_add(Zv_output_set *set, const char *name, char *why, int size);
/// Adds the outputs and writes each in a child process of its own, up to
/// parallel at once (call it with no other thread running). A writer's
/// standard output and error are set aside; its fatal message, if any (the
/// library's form, or a tool's after Zv_error_as_tool), comes back in the
/// reason. 0 when all were written; -1, with the first failure named by the
/// output's final path in why, otherwise (no writer starts after a failure).
int Zv_output_set_write(Zv_output_set *set, const Zv_output *outputs, int count, int parallel, char *why,
                        int size);
/// Gives every output added its name, with the set's record, all or nothing,
/// termination signals held back meanwhile. 0 once committed; -1 with the
/// reason in why (an output not written, a name taken by a folder, a failed
/// rename or record), every previous file then being where it was; where even
/// a move back fails (a file system failing every rename), the previous files
/// stay in the staging folder, which the next set begun in the folder puts
/// back once this process is gone.
int Zv_output_set_commit(Zv_output_set *set, char *why, int size);
/// Releases the set; one not committed leaves nothing but the previous set.
void Zv_output_set_free(Zv_output_set *set);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Files: saving whole files (vovId_files_save)
// ---------------------------------------------------------------------------
/// \addtogroup files
/// \{
/// \name Saving whole files (vovId_files_save)
/// Every saver of the library and its tools replaces its target atomically: the
/// new file is written under a temporary name in the target's folder (a dot, the
/// target's name and six characters) and renamed over the target only once it
/// was written and closed without error, so that a failed save (a full disk, an
/// exit) leaves the previous file byte for byte. A file that replaces a
/// previous one is synchronised to the disk first, so that after a crash the
/// name gives the previous file or the new one, whole.
/// A replaced file keeps its permissions, and its owner and group where the
/// process may give them; a symbolic link stays and the file it names is
/// replaced. A file with several hard links gets a new file under this name;
/// the other names keep the previous one. Devices, FIFOs and paths under /dev
/// and /proc are written as they are, and so is a writable file in a folder
/// that admits no new file: there the previous content is lost when a write
/// fails.
/// \{

/// Opaque record of one save, from Zv_replace_begin to Zv_replace_commit or
/// Zv_replace_cancel.
struct Zv_replacement;
/// Begins saving the file at path (taken literally): creates the empty
/// temporary file, with the target's permissions when it exists, and guards it
/// like Zv_remove_incomplete_at_exit. Returns a new record, or null with errno
/// set (nothing created) when the file cannot be made there, the target exists
/// but may not be written, or memory runs out. Safe to call from several
/// threads at once.
Zv_replacement *Zv_replace_begin(const char *path);
/// Where the caller writes: the temporary file, or the target itself when it
/// is written as it is. Valid until the record ends. A writer that opens files
/// by path opens this one; a stdio writer is better served by Zv_replace_fopen.
const char *Zv_replace_path(const Zv_replacement *r);
/// Opens the file to write as fopen would with mode ("w", "wb", "w+b", ...),
/// without truncating the empty temporary file (which makes some file systems
/// write it back at the close); the caller closes it with fclose before the
/// commit. Null with errno set on failure.
FILE *Zv_replace_fopen(Zv_replacement *r, const char *mode);
/// Ends a save whose every write and close succeeded: synchronises the file to
/// the disk where it replaces a previous one, and renames it over the target.
/// 0; or -1 with errno set, the temporary file removed and the target as it
/// was. Releases r.
int Zv_replace_commit(Zv_replacement *r);
/// Ends a save that failed: removes the temporary file (a regular target
/// written as it is is removed like Zv_remove_incomplete does) and releases r;
/// errno is kept.
void Zv_replace_cancel(Zv_replacement *r);
/// Removes the file at path (taken literally) when it is a regular file, the
/// clean-up after an output that could not be written whole; a device, FIFO,
/// folder or symbolic link is left alone. 0 when removed, else -1.
int Zv_remove_incomplete(const char *path);
/// Guards an output just created at path (taken literally): if the process
/// ends, through Zv_error or any exit, before Zv_output_complete(path), the
/// file is removed by Zv_remove_incomplete. A child made by fork removes only
/// what it guarded itself. No memory to remember it is fatal (the file is
/// removed first). For programs: it keeps a process-wide list.
void Zv_remove_incomplete_at_exit(const char *path);
/// Ends the guard of Zv_remove_incomplete_at_exit for path: the output is whole.
void Zv_output_complete(const char *path);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Images: NIfTI-1 reading (vovId_nifti)
// ---------------------------------------------------------------------------
/// \addtogroup images
/// \{
/// \name NIfTI-1 reading (vovId_nifti)
/// \{

/// Loads every volume of a .nii, .nii.gz or .hdr/.img image (a path without
/// extension is completed by probing; a pair's .img stands for its .hdr) as
/// floats, scaled, header in native order. data must have room for every
/// volume; each volume is the caller's (free). Returns the file kind: 1 gzip,
/// 2 single file, 3 pair. Failures are fatal; a rank (dim[0]) outside 1..7,
/// rank 0 included, is refused as a wrong size.
/// Data types: uint8, int8, int16, uint16, int32, uint32, int64, uint64,
/// float32 and float64, each value converted to the nearest float (exact for
/// the 8- and 16-bit types and float32; integers beyond 2^24 in magnitude lose
/// their low bits, doubles their precision, and doubles outside the float range
/// become infinities or zeros); complex, RGB, float128 and bit data are refused
/// with the type's name. Scaling as the NIfTI-1 C library reads it: a slope of
/// 0 or one that is not finite means none, an intercept that is not finite 0;
/// otherwise value × slope + intercept in single precision. The data begin at
/// vox_offset, in a pair's image file as in a single file.
/// A .nii.gz is inflated by ISA-L straight into the volumes and read as zlib's
/// gzread reads it (members one after another, bytes after a member that start
/// no other ignored, a file that is not gzip read as it is), except that a
/// stream cut inside a member is an error: the member holding the last voxel is
/// read to its end, so that a wrong CRC or length there, or a cut before its
/// trailer, is "Unexpected end" too. A damaged gzip stream found while reading
/// the header (a header CRC, unknown flags, another method, an empty file) says
/// "The compressed stream of NIfTI file '…' is damaged: …".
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
/// What Zv_load_nifti_one_e found: ZV_LOAD_OK, or the kind of failure.
enum Zv_load_status {
  ZV_LOAD_OK = 0,          ///< The image was read.
  ZV_LOAD_NOT_FOUND = 1,   ///< No such file or completion of the path, or it cannot be opened.
  ZV_LOAD_NOT_NIFTI = 2,   ///< The header is short or not a NIfTI-1 header.
  ZV_LOAD_UNREADABLE = 3,  ///< Sizes, data offset or data type that cannot be read.
  ZV_LOAD_DAMAGED = 4,     ///< The data end early, or their compressed stream is damaged.
  ZV_LOAD_NOT_ONE = 5,     ///< The image does not hold exactly one volume.
  ZV_LOAD_TOO_LARGE = 6,   ///< The volume has more voxels than the caller's memory holds.
  ZV_LOAD_NO_MEMORY = 7,   ///< The reader's own buffers could not be allocated.
};
/// Loads a one-volume image at path (taken literally; completed by probing as
/// Zv_load_nifti does) into the caller's data, room for capacity floats, scaled,
/// header into *hdr (may be null). Never ends the process and touches no
/// process-wide state, so threads may load at once (it uses about 220 KB of
/// the thread's stack). Returns ZV_LOAD_OK, or a Zv_load_status with the
/// message Zv_load_nifti_one_or_die would end with written into why (room
/// size; may be null); hdr and data then hold nothing of use, but for
/// ZV_LOAD_TOO_LARGE, where *hdr is the image's header (a caller may make room).
int Zv_load_nifti_one_e(const char *path, nifti_1_header *hdr, float *data, int capacity, char *why, int size);
/// Compares the grids of two headers: the sizes dim[1..3] and the twelve
/// srow entries (equal within 1e-4 mm plus 1e-5 of their magnitude). Returns 0
/// when they agree; otherwise 1, with a sentence saying what differs written
/// into why (room size; it may be null).
int Zv_nifti_grid_differs(const nifti_1_header *a, const nifti_1_header *b, char *why, int size);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Images: NIfTI-1 writing (vovId_nifti)
// ---------------------------------------------------------------------------
/// \addtogroup images
/// \{
/// \name NIfTI-1 writing (vovId_nifti)
/// \{

/// Saves volumes as a gzip-compressed NIfTI-1 image of floats (".nii.gz" is
/// appended unless the path ends in it), from a copy of hdr with dim[0], dim[4]
/// to dim[7], the intent code and parameter, vox_offset 352 and the magic set.
/// The file is independent gzip members deflated by ISA-L at level 1: one for
/// the header and its four zero bytes, then one per 128 KiB of each volume,
/// compressed on the calling thread. length must equal dim[1] × dim[2] × dim[3]
/// and volumes be 1 to 32767, else it is refused (fatal) before anything is
/// created. The file is replaced atomically (see Saving whole files): a failure
/// to create, write, close or synchronise it is fatal, with the system's reason,
/// and leaves the previous file as it was. The same input always gives the same
/// data in the same members; their compressed bytes may differ between runs,
/// rarely, as ISA-L's level-1 encoding of a member depends on where its stream
/// lies in memory.
void Zv_save_nifti(nifti_1_header hdr, short intent_code, float intent_p1, int volumes, int length, float **data,
                   const char *fmt, ...) __attribute__((format(printf, 7, 8)));
/// Zv_save_nifti with the gzip members compressed by threads threads (0: one
/// per core, at most 8) while the calling thread writes them in order: the
/// same data in the same members, whatever the number, several times faster
/// on large images.
void Zv_save_nifti_threads(int threads, nifti_1_header hdr, short intent_code, float intent_p1, int volumes,
                           int length, float **data, const char *fmt, ...) __attribute__((format(printf, 8, 9)));
/// Allocates a zero-filled volume on the image grid into *data (caller frees)
/// and stores values[i] at the grid position of millimetre point voxels[i];
/// the later of two points on one position wins, points off the grid are skipped.
/// A grid of more than INT_MAX voxels, or no memory, is fatal.
void Zv_nifti_from_voxels(float **data, int count, voxel *voxels, float *values, short *imgdim, float *pixdim,
                          float *nifti0);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Images: blocks of images packed under a mask (vovId_nifti_block)
// ---------------------------------------------------------------------------
/// \addtogroup images
/// \{
/// \name Blocks of images packed under a mask (vovId_nifti_block)
/// \{

/// Options of Zv_load_image_block.
struct Zv_image_block_options {
  /// An image on the grid of the first: only its voxels that are non-zero (NaN
  /// counts) are held. Null: every voxel.
  const char *mask = nullptr;
  int threads = 0;  ///< threads loading images at once (0: one per core); the block is the same for any number
  /// Called from the calling thread with the images loaded so far and their
  /// number (null: none); context is passed on.
  void (*progress)(long done, long total, void *context) = nullptr;
  void *context = nullptr;  ///< passed to progress
};

/// One-volume images of one grid, each holding the same voxels: those under
/// the mask, in ascending grid order. Filled by Zv_load_image_block, released
/// by Zv_image_block_free.
struct Zv_image_block {
  nifti_1_header grid;  ///< the first image's header: the grid of every image
  int grid_voxels;      ///< voxels of the grid
  int voxels;           ///< voxels held of each image
  int images;           ///< images held
  int *index;           ///< the grid index of each voxel held
  float **image;        ///< image[i][j]: image i at grid voxel index[j]
  float *mask;          ///< the mask on the whole grid, or null without one
  void *block_memory;   ///< the block holding every image (internal)
  size_t block_bytes;   ///< its size (internal)
};

/// Loads the one-volume images at paths[0..count-1] (taken literally) into
/// block, packed under the mask of options (null: defaults), on threads that
/// read the images with Zv_load_nifti_one_e; it touches no process-wide state.
/// 0, or -1 with the reason in why (size bytes) and nothing held: an image that
/// cannot be read, that holds more than one volume, or that is not on the first
/// one's grid (the message names it; of several, the first in order), or no memory.
int Zv_load_image_block(Zv_image_block *block, int count, const char *const *paths,
                        const Zv_image_block_options *options, char *why, int size);
/// Releases what the block holds and zeroes it; a zeroed block is left as it is.
void Zv_image_block_free(Zv_image_block *block);
/// Spreads packed values (one per voxel held) over a grid volume (grid_voxels
/// floats), outside everywhere else.
void Zv_image_block_unpack(const Zv_image_block *block, const float *packed, float outside, float *volume);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Images in space: header transform and trilinear resampling (vovId_nifti_space)
// ---------------------------------------------------------------------------
/// \addtogroup images
/// \{
/// \name Header transform and trilinear resampling (vovId_nifti_space)
/// \{

/// New 4 x 4 matrix from MNI millimetres to voxel indexes of the image, from
/// its sform (code 4 MNI, 3 Talairach); null for any other code. A singular
/// sform is fatal. Release with gsl_matrix_free.
gsl_matrix *Zv_nifti_transf(nifti_1_header hdr);
/// Resamples source (the image of hdr) onto the target grid by trilinear
/// interpolation at each target voxel's whole-millimetre position; voxels
/// whose cell leaves the source get 0. A space other than MNI or Talairach is
/// fatal (path names the file in the message), and so is no memory.
void Zv_trilinear_interp(const char *path, nifti_1_header hdr, float *source, float *destination, short *imgdim,
                         float *pixdim, float *nifti0);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Grid: image-grid conversions and the neighbour index (vovId_voxels)
// ---------------------------------------------------------------------------
/// \addtogroup grid
/// \{
/// \name Image-grid conversions and the neighbour index (vovId_voxels)
/// \{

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
/// Returns the number of records handed to the stream (0 for other
/// connectivities), or -1 as soon as a write fails (errno tells why); the
/// caller's close of the stream may still fail. No memory is fatal.
long Zv_write_neighbour_index(FILE *out, int connectivity, float *mask, short *imgdim, float *pixdim,
                              float *nifti0);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Grid: standard grid, distances, nearest region (vovId_voxels)
// ---------------------------------------------------------------------------
/// \addtogroup grid
/// \{
/// \name Standard grid, distances, nearest region (vovId_voxels)
/// \{

/// Standard 2 mm MNI grid index of millimetre point v, or -1 outside the box
/// -86..86, -122..86, -68..104 (odd coordinates join their even neighbour).
int Zv_index_from_voxel(voxel v);
/// Millimetre coordinates of a standard-grid index (0..902,628); nothing is
/// read, and an index outside that range extends the lattice arithmetic.
voxel Zv_voxel_from_index(int index);
/// Squared distance between two points, differences squared and summed in float.
float Zv_voxel_distance2(voxel a, voxel b);
/// Index of the non-zero value (NaN counts) among values[0..count-1] nearest to
/// point v on the grid, the lower index on ties; 0 when none is non-zero, when
/// count <= 0 or when the grid's first two sizes are not positive. No memory is fatal.
int Zv_nearest_region(voxel v, int count, float *values, short *imgdim, float *pixdim, float *nifti0);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Grid: coordinate spaces and in-place transforms (vovId_voxels)
// ---------------------------------------------------------------------------
/// \addtogroup grid
/// \{
/// \name Coordinate spaces and in-place transforms (vovId_voxels)
/// \{

/// New 4 x 1 column (x, y, z, 1) of a point; release with gsl_matrix_free.
gsl_matrix *Zv_matrix_from_voxel(voxel v);
/// Stores column 0 of rows 0..2, rounded half away from zero, in *v; a matrix
/// with fewer than 3 rows is fatal.
void Zv_voxel_from_matrix(voxel *v, gsl_matrix *m);
/// Talairach to MNI in place by the Brett transform (lower matrix for z < 0).
void Zv_brett2mni(voxel *v);
/// FSL's MNI coordinates to other-MNI, in place.
void Zv_fslMni2otherMni(voxel *v);
/// Other-Talairach to other-MNI, in place.
void Zv_otherTal2otherMni(voxel *v);
/// SPM's MNI coordinates to other-MNI, in place.
void Zv_spmMni2otherMni(voxel *v);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Grid: Gaussian smoothing (vovId_voxels)
// ---------------------------------------------------------------------------
/// \addtogroup grid
/// \{
/// \name Gaussian smoothing (vovId_voxels)
/// \{

/// Smooths in into out (nx*ny*nz floats, may be the same array) with a
/// Gaussian of sigma millimetres: voxel-integrated weights cut at four sigma,
/// renormalised at the borders, one pass per axis; sizes below 1 write nothing.
/// No work memory is fatal, before out is touched.
void Zv_smooth3d(float *in, float *out, float sigma, short *dims, float *pixdim);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Clusters: neighbourhood offsets, components, peaks (vovId_nifti_clusters)
// ---------------------------------------------------------------------------
/// \addtogroup clusters
/// \{
/// \name Neighbourhood offsets, components, peaks (vovId_nifti_clusters)
/// \{

/// Fills offsets[0..12] with the linear-index steps to the 13 neighbours of
/// the 3 x 3 x 3 block with a smaller index (the others are their negations);
/// the offsets do not stop at the faces of the grid.
void Zv_set_img_neighbours(int *offsets, short *imgdim);
/// Labels the 26-connected blobs of values > 0 (neighbours by linear offset)
/// into labels (zero on entry; 0 outside clusters afterwards), numbered 1..K by
/// decreasing sum; sizes and sums need room for every positive voxel (capacity
/// is not consulted). Returns K; allocation failure is fatal.
int Zv_connected_components_labeling(int n, int capacity, float *values, float *labels, int *sizes,
                                     float *sums, short *imgdim);
/// Local maxima of map among voxels whose mask equals selecting (26 neighbours,
/// none strictly higher; neighbours outside the array are absent, NaN voxels
/// are never peaks), highest first. Returns the count; cannot fail.
int Zv_threshold_find_local_peaks(int *peak_indexes, float *peak_values, int n, float *mask, float *map,
                                  int selecting, short *imgdim);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Clusters: TFCE and cluster extents of packed maps (vovId_nifti_tfce)
// ---------------------------------------------------------------------------
/// \addtogroup clusters
/// \{
/// \name TFCE and cluster extents of packed maps (vovId_nifti_tfce)
/// For permutation tests, which compute them for many maps on one grid: a
/// packed grid lists the voxels of a map that count (in storage order) with
/// their places in the grid; a map is then an array of one float per packed
/// voxel. A workspace holds what one computation needs, so that calls allocate
/// nothing; it serves any packed grid of the same sizes and count. Give each
/// thread its own workspace; threads share a packed grid (it is read only).
/// Neighbours stop at the faces of the grid (no wrap from one row to the
/// next). Nothing here touches process-wide state, and no failure ends the
/// process: the functions return null or -1.
/// \{

/// The voxels of packed maps and their places in a grid (opaque).
struct Zv_packed_grid;
/// What one TFCE or cluster-extent computation on a packed grid needs (opaque).
struct Zv_cluster_workspace;

/// Parameters of threshold-free cluster enhancement. The defaults are the
/// field's usual ones: E = 0.5, H = 2, face connectivity.
struct Zv_tfce_options {
  double E = 0.5;        ///< extent exponent, finite and >= 0
  double H = 2.0;        ///< height exponent, finite and > -1
  int connectivity = 6;  ///< 6 (faces), 18 (faces and edges) or 26 (and corners)
};

/// A new packed grid of the count voxels (grid indexes, strictly increasing,
/// within the grid of imgdim's three sizes). Release with Zv_packed_grid_free.
/// Null for sizes below 1, a grid of more than about 2^31 voxels, indexes not
/// increasing or outside the grid, or no memory.
Zv_packed_grid *Zv_packed_grid_new(const short *imgdim, int count, const int *voxels);
/// A new packed grid of the voxels inside mask (non-zero, NaN counts; one
/// float per grid voxel), in the order Zv_nifti_to_binary packs them; null as
/// Zv_packed_grid_new. Release with Zv_packed_grid_free.
Zv_packed_grid *Zv_packed_grid_from_mask(const short *imgdim, const float *mask);
/// Number of packed voxels of grid; -1 for null.
int Zv_packed_grid_count(const Zv_packed_grid *grid);
/// Releases a packed grid (null is allowed).
void Zv_packed_grid_free(Zv_packed_grid *grid);
/// A new workspace for maps on grid (about 80 bytes per packed voxel and 12
/// per voxel of the grid); release with Zv_cluster_workspace_free. Null when
/// grid is null or no memory.
Zv_cluster_workspace *Zv_cluster_workspace_new(const Zv_packed_grid *grid);
/// Releases a workspace (null is allowed).
void Zv_cluster_workspace_free(Zv_cluster_workspace *work);

/// Threshold-free cluster enhancement of the packed map z: for z > 0 the
/// integral of e(h)^E h^H over 0 < h <= z, e(h) being the number of voxels of
/// the voxel's component (options->connectivity) in {z >= h}; for z < 0 the
/// same on -z, with a minus sign. The integral is exact (a sum of pieces
/// between the map's distinct values), summed in double from positive terms
/// only, so that every value keeps float precision, however small beside its
/// cluster's peak. NaN, infinite and zero values are outside and get 0.
/// Writes tfce (one per packed voxel; may be null) and returns the largest
/// |TFCE| (0 when no voxel counts), equal to the largest magnitude written.
/// options null means the defaults. -1 for a null grid or workspace, a
/// workspace for other sizes or another count, a null z (with voxels), or
/// options out of range. Allocates nothing; work is the only state it changes.
float Zv_tfce_packed(const Zv_packed_grid *grid, Zv_cluster_workspace *work, const float *z, float *tfce,
                     const Zv_tfce_options *options);
/// Zv_tfce_packed over a whole volume of n voxels on the grid of imgdim
/// (n must be their product); tfce gets n values (may be null). Returns the
/// largest |TFCE|, or -1 for arguments out of range or no memory (tfce then
/// untouched).
float Zv_tfce(int n, const float *z, float *tfce, const short *imgdim, const Zv_tfce_options *options);

/// Clusters of the packed map z at threshold: the 26-connected components of
/// {z >= threshold} and, apart, of {z <= -threshold}. Writes sizes (may be
/// null): for each packed voxel the number of voxels of its cluster, 0 outside
/// clusters. Returns the size of the largest cluster of either sign (0 when
/// none), or -1 for a null grid or workspace, a workspace for other sizes or
/// another count, a null z (with voxels), or a threshold that is not > 0.
/// Allocates nothing; work is the only state it changes.
int Zv_cluster_extents_packed(const Zv_packed_grid *grid, Zv_cluster_workspace *work, const float *z,
                              float threshold, int *sizes);
/// Zv_cluster_extents_packed over a whole volume of n voxels on the grid of
/// imgdim (n must be their product); sizes gets n values (may be null).
/// Returns the largest cluster's size, or -1 for arguments out of range or no
/// memory (sizes then untouched).
int Zv_cluster_extents(int n, const float *z, float threshold, int *sizes, const short *imgdim);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Clusters: grouping of points by distance (vovId_voxels)
// ---------------------------------------------------------------------------
/// \addtogroup clusters
/// \{
/// \name Grouping of points by distance (vovId_voxels)
/// \{

/// Groups points joined by squared distances of at most 64 into groups[0..G-1],
/// ordered by first member; each group (count, then ascending positions) is
/// allocated here and freed by the caller with free(). Each group array holds
/// exactly its count and members, with no spare room: appending to it needs a
/// new array. Returns G; allocation failure is fatal.
int Zv_cluster_sorted_voxels(int **groups, int n, voxel *points);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Reports: atlas labels and the HTML cluster report (vovId_nifti_report)
// ---------------------------------------------------------------------------
/// \addtogroup reports
/// \{
/// \name Atlas labels and the HTML cluster report (vovId_nifti_report)
/// \{

/// Writes the region name of an atlas value into buffer (at least 76 bytes),
/// with ", BA <area>" when the value carries a Brodmann area; cannot fail.
void Zv_get_mni_label(char *buffer, float value);
/// Writes the HTML cluster section of a thresholded map into stream: heading,
/// one row per cluster, hidden peaks and breakdown blocks, each block with an
/// id not used before on the page (drawn again on a repeat). Fills labels (zero
/// on entry) and top_peaks (K entries). Returns K; allocation failure is fatal.
/// Runs in time linear in the voxels.
int Zv_connected_components_labeling_report(int n, float *map, float *probability, float *labels,
                                            int *top_peaks, float *atlas, short *imgdim, float *pixdim,
                                            float *nifti0, FILE *stream, const char *unused, int mode);
/// Writes one table row for the voxel at index (size 0: no Voxels cell; a
/// negative index has no atlas value and no probability); in modes above 1
/// also prints "p %f 1-p %f" on standard output. Cannot fail.
void Zv_threshold_add_peak(float *probability, float *atlas, int index, float value, int size, short *imgdim,
                           float *pixdim, float *nifti0, FILE *stream, int mode);
/// Writes the local-peaks table of one cluster. Cannot fail.
void Zv_threshold_report_local_peaks(int n, float *probability, int peak_count, int *peak_indexes,
                                     float *peak_values, float *atlas, short *imgdim, float *pixdim,
                                     float *nifti0, int cluster, int cluster_size, FILE *stream,
                                     const char *label, int mode);
/// Writes the brain-region breakdown table of one cluster (voxel counts per
/// distinct atlas value, undefined regions last). Allocation failure is fatal.
void Zv_threshold_add_breakdown(int n, float *labels, float *atlas, int cluster, int cluster_size, FILE *stream);
/// Carried descending quick-sort of int keys [first, last] with a float
/// companion, in the exact order of the library's carried sorts. Cannot fail.
void Zv_threshold_add_breakdown_sort_int_desc(int *first, int *last, float *companion_first,
                                              float *companion_last);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Reports: the cluster figure and the report page (vovId_nifti_figure)
// ---------------------------------------------------------------------------
/// \addtogroup reports
/// \{
/// \name The cluster figure and the report page (vovId_nifti_figure)
/// \{

/// Writes a whole cluster-report page into stream, all but its closing
/// "</body></html>" (the caller may add content first): head, styles and
/// scripts; the title; a skip link to the table; a figure of sagittal, coronal
/// and axial maximum-intensity projections of map's positive values (PNG data
/// URIs, neurological convention, orientation letters, colour bar with ticks
/// and threshold; one saturated colour for a map of one value) over
/// background's projection (null: the outline of map's finite non-zero
/// voxels, or of its finite voxels when its first voxel is NaN, and the grid's
/// box), with markers under the map's coloured voxels (rings numbered where
/// they fit, the 30 largest clusters per view by default) that lead to their
/// rows; the section of Zv_connected_components_labeling_report (same
/// arguments), its fragments as they are, its rows laid out lazily and
/// numbered with a way back to the figure; slices through the peaks of the
/// first 50 clusters, built when their blocks open. n must be the grid's voxel
/// count. Returns the number of clusters; allocation failure is fatal; write
/// errors are left on the stream.
int Zv_cluster_report_page(FILE *stream, const char *title, int n, float *map, float *probability, float *labels,
                           int *top_peaks, float *atlas, float *background, short *imgdim, float *pixdim,
                           float *nifti0, int mode);

/// One report of a page of several (Zv_cluster_report_page_parts): its maps, as Zv_cluster_report_page takes them.
struct Zv_cluster_report_part {
  const char *heading;  ///< shown above the report's figure; null: none
  const char *name;     ///< letters, digits, underscores: ids become NAME-ID; null or "": the plain ids
  float *map;           ///< thresholded map; its positive values form the clusters
  float *probability;   ///< per-voxel probability q; the P column shows 1 - q
  float *labels;        ///< all 0 on entry; receives the cluster label map
  int *top_peaks;       ///< receives each cluster's highest peak (one entry per non-zero voxel suffices)
  int mode;             ///< the section's mode, as in Zv_connected_components_labeling_report
  int clusters;         ///< set to the number of clusters found
};

/// Writes a page of parts cluster reports on one grid into stream, as Zv_cluster_report_page writes one (all but
/// the closing "</body></html>"): for each part its heading, figure, section and slices, with element ids apart
/// by its name and show/hide ids unique on the page. Sets each part's clusters and returns their sum. Two parts
/// of one name, a name of other characters, or no memory is fatal; write errors are left on the stream.
int Zv_cluster_report_page_parts(FILE *stream, const char *title, int parts, Zv_cluster_report_part *part, int n,
                                 float *atlas, float *background, short *imgdim, float *pixdim, float *nifti0);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Reports: the report page of a z map (vovId_nifti_report_z)
// ---------------------------------------------------------------------------
/// \addtogroup reports
/// \{
/// \name The report page of a z map (vovId_nifti_report_z)
/// \{

/// Writes the file path: a page (Zv_cluster_report_page_parts) of two cluster
/// reports of the z map on the grid of header grid (n voxels), its voxels with
/// z >= threshold (mode 2) and with z <= -threshold (negated, mode 3), each
/// with its figure over background (null: the map's support). P is the
/// one-sided p-value of z, Phi(-|z|); without an atlas every region is
/// undefined; as in those modes, a line "p ... 1-p ..." per peak goes to
/// standard output. The clusters found go to clusters[0] (positive) and
/// clusters[1] (negative). 0, or -1 with the reason in why when the page could
/// not be written (an incomplete page is removed); no memory is fatal.
int Zv_z_map_report_page(const char *path, const char *title, int n, const float *z, float *background,
                         double threshold, const nifti_1_header *grid, int clusters[2], char *why, int size);
/// As Zv_z_map_report_page, the parts headed by headings[0] (positive z) and
/// headings[1] (negative z) rather than by the threshold: for a map whose
/// voxels were chosen by another rule (a corrected p), the others set to 0.
int Zv_z_map_report_page_headed(const char *path, const char *title, const char *const headings[2], int n,
                                const float *z, float *background, double threshold, const nifti_1_header *grid,
                                int clusters[2], char *why, int size);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Statistics: distribution functions and score conversions (vovId_maths_distributions)
// ---------------------------------------------------------------------------
/// \addtogroup statistics
/// \{
/// \name Distribution functions and score conversions (vovId_maths_distributions)
/// Thin wrappers over Rmath with fixed flags (lower tail unless noted); no
/// argument is checked: out-of-domain input returns what Rmath returns (NaN).
/// \{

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

/// \}
/// \}

// ---------------------------------------------------------------------------
// Statistics: descriptive statistics, effect sizes, tests, random integers (vovId_maths)
// ---------------------------------------------------------------------------
/// \addtogroup statistics
/// \{
/// \name Descriptive statistics, effect sizes, tests, random integers (vovId_maths)
/// Samples are float arrays with an int count; sums run in double. Nothing is
/// validated: empty samples, a single value or nu <= 1 give NaN or infinities.
/// \{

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
/// Fraction of the n ascending reference values strictly below x; 0 for n <= 0.
float Zv_float2complp(float x, int n, float *reference);
/// Fraction of the n ascending reference integers strictly below x; 0 for n <= 0.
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
/// Hedges' correction J(nu) = Gamma(nu/2) / (sqrt(nu/2) Gamma((nu-1)/2)) in
/// double precision, to a few units of rounding at any nu (the float
/// functions above lose up to 1e-4 of it at nu = 1000); NaN for nu <= 1.
double Zv_hedges_j(double nu);
/// Hedges' g of a one-sample t from n observations, J(n - 1) t / sqrt(n), and
/// into *variance (unless null) 1/n + g^2/(2n): metafor's escalc measure "SMN"
/// with its default variance; NaN unless n > 2.
double Zv_g_from_t_one(double t, double n, double *variance);
/// Hedges' g of a two-sample t from groups of n1 and n2, J(n1 + n2 - 2) t
/// sqrt(1/n1 + 1/n2), and into *variance (unless null) 1/n1 + 1/n2 +
/// g^2/(2(n1 + n2)): escalc measure "SMD" with its default variance; NaN
/// unless n1 > 0, n2 > 0 and n1 + n2 > 3.
double Zv_g_from_t_two(double t, double n1, double n2, double *variance);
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
/// Benjamini-Hochberg adjusted p-values (false discovery rate), exactly as R's
/// p.adjust(p, method = "BH"): NaN entries are left out of the count and stay
/// NaN; with at most one other value the values are copied as they are.
/// adjusted (n values) may be p. Returns the number of values that are not
/// NaN, or -1 (nothing written) for n < 0, a null array or no memory.
int Zv_p_adjust_bh(int n, const double *p, double *adjusted);
/// The same for floats, computed in double and rounded once.
int Zv_p_adjust_bh(int n, const float *p, float *adjusted);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Statistics: p-value maps (vovId_voxels)
// ---------------------------------------------------------------------------
/// \addtogroup statistics
/// \{
/// \name P-value maps (vovId_voxels)
/// Complementary p-values (fraction of an ascending null sample of m values
/// strictly below the statistic) of a map of n t or z statistics. Negative
/// statistics are looked up as magnitudes in the negative sample and given a
/// minus sign. Nothing is validated.
/// \{

/// Saves the positive map as a one-volume p-value image (intent 22, parameter
/// 0) with the template header to the path name (the writer adds .nii.gz);
/// the name is used literally. Allocation and writing failures are fatal.
void Zv_t_or_z_to_p(int n, float *statistics, int m, float *null_sample, nifti_1_header hdr, char *name);
/// As above for both maps: the positive one to name, then the negative one to name_neg.
void Zv_t_or_z_to_p(int n, float *statistics, int m, float *positive_null, float *negative_null, nifti_1_header hdr,
                    char *name);
/// Fills positive (n floats) and negative (n floats) at every voxel; 0 where a
/// map does not apply (zero, NaN or the other sign).
void Zv_t_or_z_to_p(int n, float *statistics, int m, float *positive_null, float *negative_null, float *positive,
                    float *negative);
/// Writes output (n floats) where the statistic is not exactly 0: its
/// complementary p-value if positive, else 0; other voxels keep their value.
void Zv_t_or_z_to_p2(int n, float *statistics, int m, float *null_sample, float *output);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Matrices: matrix helpers (vovId_matrixs)
// ---------------------------------------------------------------------------
/// \addtogroup matrices
/// \{
/// \name Matrix helpers (vovId_matrixs)
/// Allocating overloads return a new matrix released with Zv_free_matrix;
/// work-matrix overloads write into caller matrices of the right shapes, result
/// last. Element-wise helpers pass values through float; products, sums,
/// transposition and inversion run in double inside GSL. A GSL failure (shapes
/// that do not fit, a singular matrix) ends the process with GSL's reason
/// (status 1) unless the caller installed a GSL error handler of its own.
/// \{

/// New n × n identity; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_I(int n);
/// New rows × 1 zero matrix whose first count rows receive the following
/// double arguments narrowed to float; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_from_values(int rows, double count, ...);
/// Copies src into dest (same shapes).
void Zv_matrix_cpy(gsl_matrix *dest, gsl_matrix *src);
/// R = A + B.
void Zv_matrix_add(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R);
/// R = A - B.
void Zv_matrix_diff(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R);
/// New matrix holding A - B; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_diff(gsl_matrix *A, gsl_matrix *B);
/// R = transpose of A.
void Zv_matrix_t(gsl_matrix *A, gsl_matrix *R);
/// New matrix holding the transpose of A; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_t(gsl_matrix *A);
/// R = inverse of A through the LU factors left in W (rows(A) × rows(A)) with
/// the permutation perm (rows(A) elements).
void Zv_matrix_inv(gsl_matrix *A, gsl_matrix *W, gsl_permutation_struct *perm, gsl_matrix *R);
/// New matrix holding the inverse of A; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_inv(gsl_matrix *A);
/// R = A·B.
void Zv_matrix_m2(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R);
/// New rows(A) × cols(B) matrix holding A·B; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_m2(gsl_matrix *A, gsl_matrix *B);
/// T = A·B, then R = T·C.
void Zv_matrix_m3(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *T, gsl_matrix *R);
/// New matrix holding (A·B)·C; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_m3(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C);
/// New matrix holding (A·B)·(C·D); release with Zv_free_matrix.
gsl_matrix *Zv_matrix_m4(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *D);
/// T1 = A·B, T2 = C·D, T3 = T1·T2, then R = T3·E.
void Zv_matrix_m5(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *D, gsl_matrix *E, gsl_matrix *T1,
                  gsl_matrix *T2, gsl_matrix *T3, gsl_matrix *R);
/// New matrix holding ((A·B)·(C·D))·E; release with Zv_free_matrix.
gsl_matrix *Zv_matrix_m5(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *D, gsl_matrix *E);
/// Trace summed in float; a rectangular matrix is fatal.
float Zv_matrix_tr(gsl_matrix *A);
/// Sum of all elements in float, row by row.
float Zv_sum_matrix(gsl_matrix *A);
/// New matrix of rows r0..r1 and columns c0..c1 of A (ends included, each pair
/// put in order); rows or columns outside A are fatal. Release with Zv_free_matrix.
gsl_matrix *Zv_matrix_sub(gsl_matrix *A, int r0, int r1, int c0, int c1);
/// Writes A and then B side by side into R, over the rows both have.
void Zv_matrix_concatenate_cols(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R);
/// Prints A on standard output between brackets, elements as "\t%.3f".
void Zv_matrix_print(gsl_matrix *A);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Matrices: weighted least squares and REML (vovId_matrixs)
// ---------------------------------------------------------------------------
/// \addtogroup matrices
/// \{
/// \name Weighted least squares and REML (vovId_matrixs)
/// X is the n × p design, W the n × n weight matrix (only its diagonal is set
/// here; it must be zero elsewhere), y and v the n observations and sampling
/// variances. B = (XᵀWX)⁻¹ and A = B·XᵀW. Weights and observations pass through
/// float; products and the inversion run in double inside GSL.
/// \{

/// Allocates B and A for X and W; the caller releases both with Zv_free_matrix.
/// A singular XᵀWX goes to GSL's current error handler (fatal by default).
void Zv_lm_b_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix **B, gsl_matrix **A);
/// Fills B, A and the intermediates Xt (p × n), XtW (p × n), XtWX (p × p), LU
/// (p × p) and perm (p). A singular XᵀWX prints GSL's report, then X, W and
/// XᵀWX after "m_x:", "m_w:" and "m_xtwx:", and ends the process with status 255.
void Zv_lm_b_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix *B, gsl_matrix *A, gsl_matrix *Xt, gsl_matrix *XtW,
               gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm);
/// Allocates A only (release with Zv_free_matrix); fails as the allocating Zv_lm_b_a.
void Zv_lm_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix **A);
/// The work-matrix Zv_lm_b_a with A and B swapped in the parameter list.
void Zv_lm_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix *A, gsl_matrix *B, gsl_matrix *Xt, gsl_matrix *XtW,
             gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm);
/// REML estimate of the between-observation variance tau² by Fisher scoring
/// (negative steps halved, at most 10000 iterations, until |step| <= 1e-6);
/// writes Cochran's Q of the fixed-effect fit to *Q. Releases all it allocates.
/// A step that no halving can make admissible (infinite) is fatal. The
/// iteration's value stands where it settles, and where the cap stops it with
/// its last step smaller than every earlier one. Where it would never settle
/// (tau² returns to one of its last 256 values, or the cap stops steps that no
/// longer shrink, an oscillation) the result is the maximum of the restricted
/// likelihood from the whole-brain maps' double-precision fit and its
/// safeguarded search, rounded to float; NaN where that fit establishes none.
float Zv_reml(float *Q, gsl_matrix *X, int n, float *y, float *v);
/// The same estimate with every intermediate supplied by the caller (shapes for
/// n observations and p columns of X, in order): A p×n, B p×p, beta p×1,
/// betat 1×p, bXWXb 1×1, betatXt 1×n, WXfinal n×p, bXWX 1×p, P n×n, PP n×n,
/// W n×n zero off the diagonal, WX n×p, WXA n×n, Xt p×n, Y n×1, Yt 1×n, yPP 1×n,
/// yPPy 1×1, yW 1×n, yWy 1×1, XtW p×n, XtWX p×p, LU p×p, perm p; allocates
/// nothing (unless the safeguarded search runs while one of P, PP, WXA, A, B,
/// XtWX, LU is a view with rows apart, which it then works around with an
/// allocation of its own). Iterates only for max_iterations >= 1 and
/// tolerance < 1, dividing negative steps by divisor; a negative step with a
/// divisor not above 1 is fatal. A singular fit ends with status 255 as the
/// work-matrix Zv_lm_b_a. Where the iteration would never settle it gives the
/// maximum as the allocating form does; the work matrices then hold a step's
/// products at that estimate, and the fixed-effect fit's.
float Zv_reml(float *Q, gsl_matrix *X, int n, float *y, float *v, gsl_matrix *A, gsl_matrix *B, gsl_matrix *beta,
              gsl_matrix *betat, gsl_matrix *bXWXb, gsl_matrix *betatXt, gsl_matrix *WXfinal, gsl_matrix *bXWX,
              gsl_matrix *P, gsl_matrix *PP, gsl_matrix *W, gsl_matrix *WX, gsl_matrix *WXA, gsl_matrix *Xt,
              gsl_matrix *Y, gsl_matrix *Yt, gsl_matrix *yPP, gsl_matrix *yPPy, gsl_matrix *yW, gsl_matrix *yWy,
              gsl_matrix *XtW, gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm, int max_iterations,
              float tolerance, float divisor);
/// Another name for the allocating Zv_reml.
float Zv_lm_vart(float *Q, gsl_matrix *X, int n, float *y, float *v);
/// Another name for the work-matrix Zv_reml.
float Zv_lm_vart(float *Q, gsl_matrix *X, int n, float *y, float *v, gsl_matrix *A, gsl_matrix *B,
                 gsl_matrix *beta, gsl_matrix *betat, gsl_matrix *bXWXb, gsl_matrix *betatXt, gsl_matrix *WXfinal,
                 gsl_matrix *bXWX, gsl_matrix *P, gsl_matrix *PP, gsl_matrix *W, gsl_matrix *WX, gsl_matrix *WXA,
                 gsl_matrix *Xt, gsl_matrix *Y, gsl_matrix *Yt, gsl_matrix *yPP, gsl_matrix *yPPy, gsl_matrix *yW,
                 gsl_matrix *yWy, gsl_matrix *XtW, gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm,
                 int max_iterations, float tolerance, float divisor);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Meta-analysis: whole-brain maps (vovId_meta_maps)
// ---------------------------------------------------------------------------

// The model these maps fit is described with the group above.
/// \addtogroup meta
/// \{
/// \name Whole-brain maps (vovId_meta_maps)
/// \{

/// Destinations of the maps: caller-owned arrays of one float per voxel.
/// beta, se, z and p (and ci_lb, ci_ub) each point to one such array per
/// design column. The members after iter are written only by
/// Zv_meta_maps_fit; each may be null (as an initialiser that stops before it
/// leaves it), and is then not written.
struct Zv_meta_maps_out {
  float *tau2;   ///< between-study variance
  float *q;      ///< Cochran's Q
  float *k;      ///< number of studies that count at the voxel
  float **beta;  ///< coefficients, one map per design column
  float **se;    ///< their standard errors
  float **z;     ///< beta / se: z, or t with the t and knha tests
  float **p;     ///< two-sided p-values of z or t
  /// Fisher-scoring steps used (with the slope evaluations of the ladder that
  /// looks for a second maximum, where it ran); minus the steps and the
  /// safeguarded search's evaluations together where that search ran; NaN
  /// where nothing was fitted or the design is singular. For PM the fits of
  /// the root's search, for EB its steps (minus its steps and the root's fits
  /// where the root took over), 0 for the closed forms. Null (as an
  /// initialiser that stops at p leaves it): not written.
  float *iter;
  float *qp;      ///< p-value of Q, chi^2 with k - p df
  float *i2;      ///< I^2, percent
  float *h2;      ///< H^2
  float *qm;      ///< omnibus test of the moderators (NaN without moderators)
  float *qmp;     ///< its p-value
  float *df;      ///< k - p with the t and knha tests, infinity with z
  float **ci_lb;  ///< lower confidence bound of each coefficient
  float **ci_ub;  ///< upper confidence bound of each coefficient
  float *pi_lb;   ///< lower prediction bound (NaN with moderators)
  float *pi_ub;   ///< upper prediction bound (NaN with moderators)
};

/// Progress report: done of total voxels fitted so far; context is the caller's.
typedef void (*Zv_progress_fn)(long done, long total, void *context);

/// Fits the REML model with z tests at each of the voxels of the study volumes
/// effects[i] and variances[i] (i < studies, voxels floats each) with the
/// design of studies x columns doubles (row-major; include the intercept
/// column), only where mask (null: everywhere) is non-zero, NaN counting as
/// inside, writing tau2, q, k, beta, se, z, p and iter. A voxel is fitted
/// when at least max(min_studies, columns + 2) studies count; elsewhere every
/// map holds NaN and k the count (0 outside the mask), and so does a voxel whose
/// design is singular among its studies (a column within 1e-10 of the span of
/// the others) and a voxel where no maximum can be established (the likelihood
/// not finite where it must lie), told apart by its iter value. threads workers
/// (0: one per core) share the voxels; the results are the same for any count.
/// progress, when not null, is called from the calling thread. Returns the
/// voxels fitted, or -1 (nothing written) for a missing array or a count out of
/// range; no memory is fatal.
int Zv_meta_maps(const Zv_meta_maps_out *out, int voxels, int studies, const float *const *effects,
                 const float *const *variances, int columns, const double *design, const float *mask,
                 int min_studies, int threads, Zv_progress_fn progress, void *context);

/// Estimators of tau2 (Zv_meta_options::method), as metafor names them. The
/// options' enums hold ints, so that a value out of range is refused.
enum Zv_meta_method : int {
  ZV_META_EE,   ///< equal effects, tau2 = 0 ("FE")
  ZV_META_DL,   ///< DerSimonian-Laird
  ZV_META_HE,   ///< Hedges
  ZV_META_HS,   ///< Hunter-Schmidt
  ZV_META_SJ,   ///< Sidik-Jonkman
  ZV_META_PM,   ///< Paule-Mandel
  ZV_META_EB,   ///< empirical Bayes
  ZV_META_ML,   ///< maximum likelihood
  ZV_META_REML  ///< restricted maximum likelihood
};
/// Tests of the coefficients (Zv_meta_options::test).
enum Zv_meta_test : int {
  ZV_META_TEST_Z,    ///< z tests
  ZV_META_TEST_T,    ///< t tests with k - p df
  ZV_META_TEST_KNHA  ///< Knapp and Hartung's adjusted t tests
};
/// What the study volumes hold (Zv_meta_options::input).
enum Zv_meta_input : int {
  ZV_META_EFFECT_VARIANCE,  ///< effects, then variances
  ZV_META_EFFECT_SE,        ///< effects, then standard errors (v = se^2)
  ZV_META_T_ONE_GROUP,      ///< one-sample t statistics, converted as Zv_g_from_t_one
  ZV_META_T_TWO_GROUPS      ///< two-sample t statistics, converted as Zv_g_from_t_two
};

/// Options of Zv_meta_maps_fit.
struct Zv_meta_options {
  Zv_meta_method method = ZV_META_REML;       ///< estimator of tau2
  Zv_meta_test test = ZV_META_TEST_Z;         ///< test of the coefficients
  double level = 95.0;                        ///< confidence level of the intervals, percent, in (0, 100)
  Zv_meta_input input = ZV_META_EFFECT_VARIANCE;  ///< what the volumes hold
  const double *n = nullptr;   ///< per study: its size (ZV_META_T_ONE_GROUP)
  const double *n1 = nullptr;  ///< per study: its first group's size (ZV_META_T_TWO_GROUPS)
  const double *n2 = nullptr;  ///< per study: its second group's size (ZV_META_T_TWO_GROUPS)
  const float *mask = nullptr;  ///< fit where non-zero (NaN counts); null: everywhere
  int min_studies = 3;          ///< fit where max(min_studies, columns + 2) studies count
  int threads = 0;              ///< workers (0: one per core); the same maps for any number
  Zv_progress_fn progress = nullptr;  ///< called from the calling thread, when not null
  void *context = nullptr;            ///< handed to progress
};

/// Fits the model of options (null: defaults, REML with z tests on effects
/// and variances) at every voxel of the study volumes first[i] (effects or t
/// statistics) and, with the effect inputs, second[i] (variances or standard
/// errors), as Zv_meta_maps does, writing every map of out that is not null.
/// A t statistic is converted at each voxel to Hedges' g and its variance
/// (escalc's "SMN" or "SMD"); a study counts where its t is finite, or its
/// effect finite and its variance (standard error) finite and above 0.
/// Returns the voxels fitted, or -1 with the reason in why (size bytes), and
/// nothing written, for a missing array, an option or count out of range,
/// sample sizes too small for Hedges' correction, or no memory.
int Zv_meta_maps_fit(const Zv_meta_maps_out *out, int voxels, int studies, const float *const *first,
                     const float *const *second, int columns, const double *design, const Zv_meta_options *options,
                     char *why, int size);

/// The estimator called name ("EE", "FE", "DL", "HE", "HS", "SJ", "PM", "EB",
/// "ML", "REML"), or -1.
int Zv_meta_method_parse(const char *name);
/// The name of an estimator ("EE" for ZV_META_EE); null out of range.
const char *Zv_meta_method_name(int method);
/// The test called name ("z", "t", "knha"), or -1.
int Zv_meta_test_parse(const char *name);

/// Combinations of z maps (Zv_meta_combine_options::method).
enum Zv_meta_combination : int {
  ZV_META_STOUFFER,  ///< Stouffer's z, sum w z / sqrt(sum w^2)
  ZV_META_FISHER     ///< Fisher's -2 sum log p of the one-sided p = Phi(-z), chi^2 with 2k df
};

/// Destinations of Zv_meta_combine: caller-owned arrays of one float per voxel.
struct Zv_meta_combine_out {
  float *z;  ///< the combined z score, Phi^-1(1 - p) (Stouffer's z itself)
  float *p;  ///< the combined one-sided p-value
  float *k;  ///< number of studies with a finite z at the voxel
};

/// Options of Zv_meta_combine.
struct Zv_meta_combine_options {
  Zv_meta_combination method = ZV_META_STOUFFER;  ///< the combination
  const double *weights = nullptr;  ///< Stouffer's weights per study, > 0 (null: equal), as sqrt(n)
  const float *mask = nullptr;      ///< combine where non-zero (NaN counts); null: everywhere
  int min_studies = 1;              ///< combine where at least this many studies have a finite z
  int threads = 0;                  ///< workers (0: one per core); the same maps for any number
  Zv_progress_fn progress = nullptr;  ///< called from the calling thread, when not null
  void *context = nullptr;            ///< handed to progress
};

/// Combines the z volumes z[i] (i < studies, voxels floats each) at every
/// voxel over the studies whose z is finite there, as
/// scipy.stats.combine_pvalues combines their one-sided p-values Phi(-z) with
/// the same method and weights (computed on the log scale, so that the
/// smallest p-values keep their digits). Elsewhere, and outside the mask, z
/// and p hold NaN and k the count (0 outside the mask). Returns the voxels
/// combined, or -1 with the reason in why (size bytes), and nothing written,
/// for a missing array, a weight that is not a positive number, an option or
/// count out of range, or no memory.
int Zv_meta_combine(const Zv_meta_combine_out *out, int voxels, int studies, const float *const *z,
                    const Zv_meta_combine_options *options, char *why, int size);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Meta-analysis: study lists (vovId_studies)
// ---------------------------------------------------------------------------
/// \addtogroup meta
/// \{
/// \name Study lists (vovId_studies)
/// \{

struct Zv_table;

/// Options of Zv_studies_from_table.
struct Zv_studies_options {
  const char *const *moderators = nullptr;  ///< columns of the moderators, in order after the intercept
  int moderator_count = 0;                  ///< entries of moderators
  int min_studies = 3;  ///< a voxel is fitted where max(min_studies, coefficients + 2) studies count
  /// Moderators (named in moderators too) whose text is coded as categories:
  /// one indicator column per level after the first, the reference. Levels
  /// are ordered as R's factor() orders them in the C locale: by value where
  /// every value is a decimal number, else by their bytes ("B" before "a"),
  /// so that the reference does not depend on the machine's locale.
  const char *const *factors = nullptr;
  int factor_count = 0;  ///< entries of factors
  /// The studies' z images are to be combined (no model, no moderators): a
  /// table of z images is refused without it, any other table with it.
  bool combined = false;
};

/// The studies of a meta-analysis, read from a table (opaque): each study's
/// images, its sample sizes and its row of the design (the intercept, then
/// the moderators).
struct Zv_studies;

/// The images a study has (Zv_studies_image).
enum Zv_study_image {
  ZV_STUDY_EFFECT = 0,    ///< column "effect"
  ZV_STUDY_VARIANCE = 1,  ///< column "variance"
  ZV_STUDY_SE = 2,        ///< column "se", the effect's standard error
  ZV_STUDY_T = 3,         ///< column "t"
  ZV_STUDY_Z = 4          ///< column "z"
};
/// What the studies of a table hold (Zv_studies_kind); the first four are the
/// Zv_meta_input of the same name.
enum Zv_study_kind {
  ZV_STUDIES_EFFECT_VARIANCE = 0,  ///< "effect" and "variance" images
  ZV_STUDIES_EFFECT_SE = 1,        ///< "effect" and "se" images
  ZV_STUDIES_T_ONE_GROUP = 2,      ///< "t" images with the number "n"
  ZV_STUDIES_T_TWO_GROUPS = 3,     ///< "t" images with the numbers "n1" and "n2"
  ZV_STUDIES_Z = 4                 ///< "z" images, optionally with the number "n"
};
/// The sample sizes a study may have (Zv_studies_sizes).
enum Zv_study_size {
  ZV_STUDY_N = 0,   ///< column "n"
  ZV_STUDY_N1 = 1,  ///< column "n1"
  ZV_STUDY_N2 = 2   ///< column "n2"
};

/// Builds the studies of table: one per row, of the kind its columns say
/// (Zv_study_kind: image paths relative to the table's folder unless
/// absolute, sample sizes and moderators read as decimal numbers by
/// Zv_read_decimal). A row whose moderator or needed sample size is empty or
/// "NA" is left out (Zv_studies_left_out), as metafor leaves it out. Refused,
/// before any image is read, with the reason in why (size bytes): a table
/// that mixes kinds, lacks a column its kind needs or names one twice; z
/// images without options.combined, or any other with it; an empty image
/// cell; a moderator or size that is not a decimal number, a size too small
/// for Hedges' correction (n <= 2; n1 or n2 <= 0 or n1 + n2 <= 3) or a
/// weight's n <= 0; a moderator named twice, a factor that is not a
/// moderator, one of one level, or columns that are constant or a linear
/// combination of the intercept and the columns before them over the studies
/// kept; fewer studies kept than max(min_studies, coefficients + 2) (1 for a
/// combination); or no memory. Returns the studies (release with
/// Zv_studies_free), or null.
Zv_studies *Zv_studies_from_table(const Zv_table *table, const Zv_studies_options *options, char *why, int size);
/// Releases the studies.
void Zv_studies_free(Zv_studies *studies);
/// The number of studies kept.
int Zv_studies_count(const Zv_studies *studies);
/// What the studies hold: a Zv_study_kind.
int Zv_studies_kind(const Zv_studies *studies);
/// The rows of the table left out for a missing moderator or sample size.
int Zv_studies_left_out(const Zv_studies *studies);
/// The design's columns: the intercept and the moderators (a factor of L
/// levels takes L - 1).
int Zv_studies_columns(const Zv_studies *studies);
/// The studies a voxel needs to be fitted: max(min_studies, columns + 2), or
/// min_studies for a combination.
int Zv_studies_needed(const Zv_studies *studies);
/// The design, count x columns doubles row-major, owned by the studies.
const double *Zv_studies_design(const Zv_studies *studies);
/// The name of a design column: "intercept", then the moderators (a factor's
/// columns its name followed by the level, as R names them: "siteB"); null
/// out of range.
const char *Zv_studies_column_name(const Zv_studies *studies, int column);
/// The path of a study's image (a Zv_study_image), owned by the studies; null
/// out of range or when the study has none of that kind.
const char *Zv_studies_image(const Zv_studies *studies, int study, int image);
/// One sample size (a Zv_study_size) of every study, count doubles owned by
/// the studies; null when the studies have none of that kind.
const double *Zv_studies_sizes(const Zv_studies *studies, int which);
/// The line of the table where a study's row starts; -1 out of range.
int Zv_studies_line(const Zv_studies *studies, int study);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Meta-analysis: permutation tests of the maps (vovId_meta_permutation)
// ---------------------------------------------------------------------------

// The model of Zv_meta_maps is refitted, tau2 included, at every voxel under
// each of N assignments of the studies, one assignment for all voxels, so
// that the spatial dependence is kept; at a voxel the studies that do not
// count there are left out, as in the fit. Without moderators (one design
// column) an assignment multiplies each study's effect by +1 or -1 (sign
// flips) and the intercept is tested; with moderators it permutes the rows of
// the moderator columns among the studies (the intercept column stays) and
// each moderator's coefficient is tested. As metafor's permutest: when the
// distinct assignments (2^k sign vectors, or the distinct orders of the
// moderator rows, equal rows counted once: k! / prod n_g!) are at most the N
// asked, each is used once and the test is exact; otherwise the identity and
// N - 1 random ones. Assignment 0 is always the identity. The statistic is
// z = beta / se of each tested coefficient, two-sided: a voxel's permutation p
// is the fraction of the assignments refitted there whose |z| is at least its
// observed |z| less ZV_PERMUTATION_TOLERANCE; a refit with no result is left
// out, as metafor leaves out a refit that fails. The voxels tested are those
// where the observed model is fitted. Family-wise p-values compare with the
// maximum over them of each assignment: of |z|, of |TFCE| (Zv_tfce_packed of
// the z map), and of the size of the largest cluster of |z| >= cluster_z
// (26-connected, each sign apart); a cluster's voxels share its p.
//
// Random assignments come from SplitMix64 (state += 0x9E3779B97F4A7C15,
// output mixed by the multipliers 0xBF58476D1CE4E5B9 and 0x94D049BB133111EB)
// started at the seed, drawn in the order of the assignments: a sign vector
// takes one 64-bit draw per 64 studies (bit i of draw j negates study
// 64 j + i); a permutation is Fisher and Yates's shuffle from the identity,
// for i = k - 1 down to 1 swapping place i with a place uniform in 0..i
// (Lemire's multiply-shift with rejection). The same seed gives the same
// assignments, and the same bytes, on every machine and for any thread count.
/// \addtogroup meta
/// \{
/// \name Permutation tests of the maps (vovId_meta_permutation)
/// \{

/// metafor's comparison tolerance, the square root of double epsilon: a
/// statistic counts as at least the observed one when it is no more than this
/// below it.
constexpr double ZV_PERMUTATION_TOLERANCE = 1.4901161193847656e-08;
/// The generator's seed when none is given.
constexpr unsigned long long ZV_PERMUTATION_SEED = 1;

/// The model refitted under every assignment: the studies of Zv_meta_maps at
/// voxels packed under a mask, and where those voxels lie.
struct Zv_meta_permutation_model {
  int voxels = 0;                           ///< voxels of each study map
  int studies = 0;                          ///< studies k
  const float *const *effects = nullptr;    ///< effects[i]: study i's effect at each voxel
  const float *const *variances = nullptr;  ///< variances[i]: its sampling variance at each voxel
  int columns = 1;                          ///< design columns: the intercept (ones), then the moderators
  /// studies x columns, row-major; a study whose row is not finite never
  /// counts and takes no part in the assignments
  const double *design = nullptr;
  int min_studies = 3;  ///< a voxel is fitted where max(min_studies, columns + 2) studies count
  /// The voxels' places on their grid (Zv_packed_grid_count must be voxels),
  /// for TFCE and clusters.
  const Zv_packed_grid *grid = nullptr;
  /// The model refitted, as Zv_meta_maps_fit fits it: its method, test,
  /// level and input (with n, or n1 and n2, for t statistics, which effects
  /// then hold and whose Hedges' g flips sign with them while its variance
  /// stays; variances are read as standard errors for ZV_META_EFFECT_SE and
  /// not at all for t). Its other fields are not read. The tested statistic
  /// is the coefficient's z, or its t with the t and knha tests. Null: REML
  /// with z tests of effects and variances.
  const Zv_meta_options *fit = nullptr;
  /// Not null: no model is fitted; effects hold the studies' z maps
  /// (variances are not read), columns must be 1, and the test flips the
  /// signs of the studies' z and takes the combined z of this method and
  /// weights (its other fields are not read), two-sided in |z|. A voxel is
  /// tested where max(min_studies, 1) studies have a finite z.
  const Zv_meta_combine_options *combine = nullptr;
};

/// Options of a permutation test.
struct Zv_meta_permutation_options {
  long permutations = 1000;                  ///< N: the assignments asked for, the identity among them (>= 2)
  unsigned long long seed = ZV_PERMUTATION_SEED;  ///< where the generator starts (random assignments)
  Zv_tfce_options tfce;                      ///< TFCE parameters (E 0.5, H 2, face connectivity)
  double cluster_z = 3.1;                    ///< clusters are voxels with |z| >= cluster_z (> 0)
  int threads = 0;                           ///< workers (0: one per core); the results are the same for any count
  /// Called from the calling thread with the assignments done so far and N
  /// (null: none).
  Zv_progress_fn progress = nullptr;
  void *context = nullptr;  ///< passed to progress
};

/// What a permutation test does, from its model and options.
struct Zv_meta_permutation_plan {
  int sign_flips = 0;    ///< 1: the intercept by sign flips (one column); 0: the moderators by permuted rows
  int tested = 0;        ///< coefficients tested: 1 with sign flips, columns - 1 otherwise
  int first_tested = 0;  ///< the design column of the first (0 or 1); the others follow in order
  int participants = 0;  ///< studies whose design row is finite: those assigned
  double distinct = 0;   ///< distinct assignments (infinite beyond 2^62)
  int exhaustive = 0;    ///< 1 when each distinct assignment is used once
  long assignments = 0;  ///< N used: the distinct count when exhaustive, otherwise as asked
  /// The smallest p a voxel can get: 1 / N, or 2 / N for exhaustive sign
  /// flips (negating every study gives the same |z|) but those of Fisher's
  /// combination.
  double smallest_p = 1;
};

/// Destinations of Zv_meta_permutation: caller-owned arrays, one per tested
/// coefficient (in the plan's order); any pointer may be null (not written).
/// Maps hold one float per voxel, NaN where the observed model is not fitted.
struct Zv_meta_permutation_out {
  float **pperm = nullptr;   ///< uncorrected permutation p of |z|
  float **pfwe = nullptr;    ///< family-wise p from the maximum |z| over the voxels
  float **tfce = nullptr;    ///< TFCE of the observed z map (with the sign of z)
  float **ptfce = nullptr;   ///< family-wise p from the maximum |TFCE|
  float **pclust = nullptr;  ///< cluster-extent family-wise p of the voxel's cluster; 1 outside clusters
  /// The null distribution, one value per assignment (plan.assignments): the
  /// largest |z| over the voxels, NaN where no voxel was fitted...
  double **max_z = nullptr;
  float **max_tfce = nullptr;  ///< ...the largest |TFCE|, NaN there...
  int **max_cluster = nullptr;  ///< ...and the largest cluster's voxels, -1 there.
};

/// Works out the plan of a test without running it. 0, or -1 with the reason
/// in why (size bytes): arguments missing or out of range (no voxel or study,
/// a grid of another count, N below 2, TFCE options or a cluster threshold out
/// of range, fit or combination options out of range, a combination with
/// moderators, t inputs without valid sample sizes), or fewer participating
/// studies than the model needs.
int Zv_meta_permutation_plan_of(const Zv_meta_permutation_model *model, const Zv_meta_permutation_options *options,
                                Zv_meta_permutation_plan *plan, char *why, int size);
/// Runs the test: refits every voxel under every assignment of the plan
/// (filled in plan, which may be null) on options->threads workers, and
/// writes the destinations of out. Memory: the z maps of a batch of
/// assignments (at most 192 MB and 256 maps), a TFCE workspace per worker
/// (Zv_cluster_workspace_new) and a few arrays per voxel; nothing is
/// allocated while the workers run, and nothing process-wide is touched.
/// 0, or -1 with the reason in why and nothing written: the refusals of
/// Zv_meta_permutation_plan_of, or no memory. With the model's defaults (no
/// fit options, or REML with z tests) an intercept's sign flips are refitted
/// in vector lanes whose results are the scalar fit's to the bit; every
/// other model is refitted by the scalar fit of its method and test.
int Zv_meta_permutation(const Zv_meta_permutation_model *model, const Zv_meta_permutation_options *options,
                        const Zv_meta_permutation_out *out, Zv_meta_permutation_plan *plan, char *why, int size);
/// Writes the null distribution of a test run with plan into the file path
/// (a new file renamed over any previous one, as Zv_replace_begin saves), as
/// CSV: a header row "assignment", then for each tested coefficient j "max_abs_z<j>,max_abs_tfce<j>,max_cluster<j>"; one row
/// per assignment, 0 (the identity) first, with out's maxima (NA for an
/// assignment without a fitted voxel), written so that they read back to the
/// same values. 0, or -1 with the reason naming the file in why (nothing new
/// left, a previous file as it was), or for a plan or maxima missing.
int Zv_meta_permutation_write_null(const char *path, const Zv_meta_permutation_plan *plan,
                                   const Zv_meta_permutation_out *out, char *why, int size);
/// The critical value at family-wise level alpha of count maxima (NaN ones
/// left out): a statistic gets a family-wise p of at most alpha exactly where
/// it exceeds this value by more than ZV_PERMUTATION_TOLERANCE. It is the
/// (c + 1)-th largest maximum, c the most maxima a p of at most alpha allows
/// (the largest maximum when none: no statistic of an assignment among them
/// can reach alpha); -infinity when alpha admits every statistic, NaN without
/// a maximum.
double Zv_fwe_critical(long count, const double *maxima, double alpha);

/// \}
/// \}

// ---------------------------------------------------------------------------
// System: processes and browser (vovId_system)
// ---------------------------------------------------------------------------
/// \addtogroup system
/// \{
/// \name Processes and browser (vovId_system)
/// \{

/// A new heap string holding text as one word for the POSIX shell: in single
/// quotes, each quote inside written as '\''. Release with free.
char *innerZv_shell_quote(const char *text);

/// popen "r" of the formatted shell command (with " &" appended when
/// foreground is 0); the stream, or null. Close it with pclose.
FILE *Zv_openr_exec(char foreground, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// popen "w" of the formatted shell command, as Zv_openr_exec; the stream, or null.
FILE *Zv_openw_exec(char foreground, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Runs the formatted command through a read pipe and closes it; the status
/// pclose reports, -1 when it cannot be started.
int Zv_execute_r(char foreground, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// As Zv_execute_r through a write pipe: the command's input ends at once.
int Zv_execute_w(char foreground, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Runs the program file path (no shell, no search path) with the n string
/// arguments that follow and waits; 0 on exit status 0, otherwise a message on
/// standard error and the process ends with status -1.
int Zv_execute_r(char *path, int n, ...);
/// Stores the absolute folder of the program started as argv0 in the
/// program-directory setting and seeds rand(); fatal when a folder cannot be entered.
void Zv_init(char *argv0);
/// Opens the formatted address with xdg-open in the background, passed as one
/// literal argument; the status pclose reports, -1 when the shell cannot start.
int Zv_open_browser(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Opens `file://` followed by the current directory, '/' and the formatted path with Zv_open_browser.
int Zv_open_browser_local(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// 1 when the formatted path exists (a file or a directory), else 0.
int Zv_program_exists(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/// \}
/// \}

// ---------------------------------------------------------------------------
// Text: strings (vovId_strings)
// ---------------------------------------------------------------------------
/// \addtogroup text
/// \{
/// \name Strings (vovId_strings)
/// \{

/// Cuts s at its first sep (overwritten with NUL); returns the text after it,
/// or null when s holds no sep (s unchanged; a NUL sep matches nothing).
char *Zv_strtok1(char *s, char sep);
/// As Zv_strtok1 with three separator characters (NUL ones match nothing).
char *Zv_strtok3(char *s, char a, char b, char c);
/// Splits s in place at every sep into pieces (pointers into s, room for
/// separators + 1); returns the count, 0 when s is null.
int Zv_explode1(char **pieces, char *s, char sep);
/// As Zv_explode1, splitting at every a, b or c.
int Zv_explode3(char **pieces, char *s, char a, char b, char c);
/// Reads one line into line (at least 50,000 bytes): stops at line feed,
/// carriage return (consumed, not stored) or end of input, or after 49,999 characters.
void Zv_scan(FILE *stream, char *line);
/// Removes leading white space in place.
void Zv_ltrim(char *s);
/// Replaces each run of white space by one space, in place.
void Zv_mtrim(char *s);
/// Removes trailing white space in place.
void Zv_rtrim(char *s);
/// Zv_ltrim, Zv_mtrim, then Zv_rtrim.
void Zv_trim(char *s);
/// Upper-cases the letters a to z in place; other bytes unchanged.
void Zv_toupper(char *s);
/// Replaces every from by to in place.
void Zv_replace(char *s, char from, char to);
/// Makes s safe for names in place: "&'*+/<=>[\]| become -, !,:;? become ., space becomes _.
void Zv_replace_escape(char *s);
/// Appends the formatted text to dst and returns dst. The formatted text must
/// fit in 50,000 bytes (NUL included), else it is fatal; dst needs room for it.
const char *Zv_strcat(const char *dst, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// 1 when s is one number (scanf %f) surrounded at most by white space, else
/// 0; *value is written whenever a number was read. Any length is safe.
int Zv_string_is_numeric(char *s, float *value);
/// Position of the first NUL among the first 50,000 bytes of s, or -1.
int Zv_length(char *s);
/// 1 when s is longer than suffix and ends with it (both below 50,000 bytes), else 0.
int Zv_endsWith(char *s, char *suffix);
/// codes[j] = position of items[j] among the distinct labels in order of first
/// appearance; levels receives heap copies (caller frees). Returns their count;
/// no memory is fatal.
int Zv_factor(int n, char **items, int *codes, char **levels);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Text: sorting and ordering (vovId_sort)
// ---------------------------------------------------------------------------
/// \addtogroup text
/// \{
/// \name Sorting and ordering (vovId_sort)
/// \{

// Comparators for qsort over float, int and short: -1, 0 or +1; NaN sorts
// after every number and ties with NaN.
/// qsort comparator of floats, ascending (NaN last).
int innerZv_sort_float_asc(const void *a, const void *b);
/// qsort comparator of floats, descending (NaN last).
int innerZv_sort_float_desc(const void *a, const void *b);
/// qsort comparator of ints, ascending.
int innerZv_sort_int_asc(const void *a, const void *b);
/// qsort comparator of ints, descending.
int innerZv_sort_int_desc(const void *a, const void *b);
/// qsort comparator of shorts, ascending.
int innerZv_sort_short_asc(const void *a, const void *b);
/// qsort comparator of shorts, descending.
int innerZv_sort_short_desc(const void *a, const void *b);

/// Sorts n floats in place, ascending (NaN last; 0.0 and -0.0 in either order).
void Zv_sort_float_asc(int n, float *a);
/// Sorts n floats in place, descending (NaN last; 0.0 and -0.0 in either order).
void Zv_sort_float_desc(int n, float *a);
/// Sorts n ints in place, ascending.
void Zv_sort_int_asc(int n, int *a);
/// Sorts n ints in place, descending.
void Zv_sort_int_desc(int n, int *a);
/// Sorts n shorts in place, ascending.
void Zv_sort_short_asc(int n, short *a);
/// Sorts n shorts in place, descending.
void Zv_sort_short_desc(int n, short *a);
/// Sorts n string pointers by strcmp, stable (equal strings keep their order).
void Zv_sort_string_asc(int n, char **a);

/// dst[k] = src[idx[k]] for k < n; every idx[k] must be a valid position.
void Zv_select_float(int n, float *src, int *idx, float *dst);
/// dst[k] = src[idx[k]] for k < n; every idx[k] must be a valid position.
void Zv_select_int(int n, int *src, int *idx, int *dst);

/// order[r] = position in a of the element of rank r, ascending, equal values
/// by ascending position (0.0 equals -0.0, NaN last); a is unchanged.
/// A scratch block of n words is allocated for the call (fatal when refused).
void Zv_order_float_asc(int n, float *a, int *order);
/// As Zv_order_float_asc, descending (NaN still last).
void Zv_order_float_desc(int n, float *a, int *order);
/// As Zv_order_float_asc for ints, ascending.
void Zv_order_int_asc(int n, int *a, int *order);
/// As Zv_order_float_asc for ints, descending.
void Zv_order_int_desc(int n, int *a, int *order);

/// Descending quick-sort of the float keys first..last (inclusive; empty when
/// last is one before first) carrying one int companion of the same length;
/// its partition steps fix the order of equal keys. Recursion depth is log2(n).
void innerZv_sort_float_desc_and_order_one_int(float *first, float *last, int *c_first, int *c_last);
/// The same carried quick-sort with two int companions.
void innerZv_sort_float_desc_and_order_two_int(float *first, float *last, int *c1_first, int *c1_last,
                                               int *c2_first, int *c2_last);
/// The same carried quick-sort on signed int keys with two int companions.
void innerZv_sort_int_desc_and_order_two_int(int *first, int *last, int *c1_first, int *c1_last, int *c2_first,
                                             int *c2_last);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Text: CSV tables (vovId_table)
// ---------------------------------------------------------------------------
/// \addtogroup text
/// \{
/// \name CSV tables (vovId_table)
/// \{

/// A CSV table (opaque): a header row naming the columns, then the rows, each
/// knowing the line of the file where it starts. Fields are separated by
/// commas and may be quoted ("" inside stands for "; line breaks may occur
/// inside); lines end in LF, CRLF or CR; a leading UTF-8 byte-order mark is
/// skipped, blank lines too, and unquoted fields lose their surrounding blanks.
struct Zv_table;

/// Reads the CSV file at path. Returns the table (release with Zv_table_free),
/// or null with the reason in why (size bytes; may be null): the file cannot
/// be read, a first row cut by ';' or tabs and no comma ("separated by ';',
/// not ','"), text after a closing quote, an unclosed quote, a row whose field
/// count differs from the header's, no header, or no memory. Messages name the
/// file and the line.
Zv_table *Zv_table_read(const char *path, char *why, int size);
/// As Zv_table_read, for length bytes of text, called name in messages.
Zv_table *Zv_table_parse(const char *text, size_t length, const char *name, char *why, int size);
/// Releases the table.
void Zv_table_free(Zv_table *table);
/// The path or name the table was read from.
const char *Zv_table_name(const Zv_table *table);
/// Rows after the header.
int Zv_table_rows(const Zv_table *table);
/// Columns of the header.
int Zv_table_columns(const Zv_table *table);
/// The name of a column; null out of range.
const char *Zv_table_header(const Zv_table *table, int column);
/// The column called name, or -1 with the reason in why: none, or two.
int Zv_table_find(const Zv_table *table, const char *name, char *why, int size);
/// The text of a cell, owned by the table; null out of range.
const char *Zv_table_cell(const Zv_table *table, int row, int column);
/// The line of the file where a row starts (from 1); -1 out of range.
int Zv_table_line(const Zv_table *table, int row);
/// Reads a cell as a decimal number into *value: 0, or -1 with the reason
/// (naming the column, the line and the text) in why.
int Zv_table_number(const Zv_table *table, int row, int column, double *value, char *why, int size);
/// 1 when text is a finite number in decimal form, blanks around it allowed:
/// an optional sign, digits with at most one point, an optional exponent
/// ("-1.5", ".5", "2e-3"; not "0x1E", "inf", "nan", "1e999" or "1,5"), read
/// with a '.' whatever the locale, into *value; else 0 (*value unchanged).
int Zv_read_decimal(const char *text, double *value);

/// \}
/// \}

// ---------------------------------------------------------------------------
// Console: warnings, prompts, dialogues, progress messages (vovId_input_TEXT)
// ---------------------------------------------------------------------------
/// \addtogroup console
/// \{
/// \name Warnings, prompts, dialogues, progress messages (vovId_input_TEXT)
/// \{

/// Prints "\n\nWARNING: <message>\n" on standard output (not flushed).
void Zv_input_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/// Asks "Enter 'y' or 'n': [y|n] "; 1 for y/Y, 0 for n/N, def for anything else.
char Zv_input_get_boolean(char def);
/// Asks for a number in [min, max] until one is given (precision 0 to -6
/// chooses the decimals shown; other values show no prompt); an empty line
/// gives def; with cancel set, 0 is accepted and returned.
float Zv_input_get_num(float def, float min, float max, int precision, char cancel);
/// Prints the numbered menu and asks its number; 0 means cancelled.
int Zv_input_get_opt(int n, char **options, int def);
/// Asks for an existing file into path (50,000 bytes); 1, or 0 when the answer is empty.
int Zv_input_get_file(char *path);
/// Asks for an existing folder (any existing path) into path (50,000 bytes); 1, or 0 when empty.
int Zv_input_get_folder(char *path);
/// Asks for a name into text (50,000 bytes), trimmed; empty means cancelled.
void Zv_input_get_str(char *text);
/// Asks for X, Y and Z within the standard brain's bounds; def gives the defaults.
voxel Zv_input_get_voxel(voxel def);

/// Asks the n questions of items in order after printing title; 1 when all
/// were asked, 0 when a number or menu answer of 0 cancelled. The option
/// strings of every item of type 't' are released either way.
int Zv_input(const char *title, int n, input *items);
/// Prints the question, then asks yes or no with the default def.
char Zv_input_boolean(const char *question, char def);
/// Prints title, then asks for a folder into path (50,000 bytes); 1, or 0 when cancelled.
int Zv_input_folder(char *path, const char *title);
/// Prints title and asks for a file, showing the accepted kinds exts; stores
/// new strings in out (release with Zv_free_vs_string). Mode 's': existence not
/// tested; 'm': several files, returns their number; other modes one existing file.
/// Returns 0 when cancelled (out[0] then holds an empty string).
int Zv_input_file(char **out, const char *title, char mode, int n_ext, char **exts);
/// Prints title and the menu of the n options first, ...; the choice, 0 when cancelled.
int Zv_input_opt(const char *title, int def, int n, const char *first, ...);

/// Prints "HH:MM:SS - ", the formatted text and "..." without a line break; flushes.
void Zv_print_action(int, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Prints " OK  " and a line break; flushes.
void Zv_print_ok(int);
/// Prints "HH:MM:SS - DONE" and a blank line; flushes.
void Zv_print_done(int);
/// Prints "HH:MM:SS - CANCELLED" and a blank line; flushes.
void Zv_print_cancelled(int);
/// Prints "WARNING: ", the formatted text and a line break; flushes.
void Zv_print_warning(int, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Prints the 79-character separator line and a line break (not flushed).
void Zv_print_line(int);
/// Prints the formatted text alone; flushes.
void Zv_print(const char *, int, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/// \}
/// \}

#endif  // VOVID_H
