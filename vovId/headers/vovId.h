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
/// A size GSL refuses or memory it cannot get is fatal with GSL's reason.
gsl_matrix *Zv_malloc_matrix(int rows, int cols);
/// New rows × cols matrix of zeros; release with Zv_free_matrix; fails as Zv_malloc_matrix.
gsl_matrix *Zv_calloc_matrix(int rows, int cols);
/// Releases a matrix (null is allowed).
void Zv_free_matrix(gsl_matrix *m);
/// Sets every element of m to 0; the two int arguments have no effect.
void Zv_memset_matrix(gsl_matrix *m, int unused_rows, int unused_cols);
/// Called before the library's own GSL calls: when GSL's default handler (which
/// aborts) is current, installs one that ends through Zv_error with GSL's reason
/// (exit status 1); a handler installed by the caller stays in charge.
/// Returns the handler to hand to innerZv_gsl_unguard afterwards.
gsl_error_handler_t *innerZv_gsl_guard();
/// Undoes innerZv_gsl_guard, given what it returned.
void innerZv_gsl_unguard(gsl_error_handler_t *previous);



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


// ---------------------------------------------------------------------------
// Statistics: descriptive statistics, effect sizes, tests, random integers (vovId_maths)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Statistics: p-value maps (vovId_voxels)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Matrices: matrix helpers (vovId_matrixs)
// ---------------------------------------------------------------------------

// Allocating overloads return a new matrix released with Zv_free_matrix;
// work-matrix overloads write into caller matrices of the right shapes, result
// last. Element-wise helpers pass values through float; products, sums,
// transposition and inversion run in double inside GSL. A GSL failure (shapes
// that do not fit, a singular matrix) ends the process with GSL's reason
// (status 1) unless the caller installed a GSL error handler of its own.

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
