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
/// Exchange two values (for strings, the two pointers).
void Zv_swap_float(float *a, float *b);
void Zv_swap_int(int *a, int *b);
void Zv_swap_short(short *a, short *b);
void Zv_swap_string(char **a, char **b);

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


// ---------------------------------------------------------------------------
// Statistics: descriptive statistics, effect sizes, tests, random integers (vovId_maths)
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Statistics: p-value maps (vovId_voxels)
// ---------------------------------------------------------------------------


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
/// Appends the formatted text to dst and returns dst; a result of 50,000
/// bytes or more (NUL included) is fatal instead of an overrun.
const char *Zv_strcat(const char *dst, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// 1 when s is one number (scanf %f) surrounded at most by white space, else
/// 0; *value is written whenever a number was read. Any length is safe.
int Zv_string_is_numeric(char *s, float *value);
/// Position of the first NUL among the first 50,000 bytes of s, or -1.
int Zv_length(char *s);
/// 1 when s is longer than suffix and ends with it (both below 50,000 bytes), else 0.
int Zv_endsWith(char *s, char *suffix);
/// codes[j] = position of items[j] among the distinct labels in order of first
/// appearance; levels receives heap copies (caller frees). Returns their count.
int Zv_factor(int n, char **items, int *codes, char **levels);

// ---------------------------------------------------------------------------
// Text: sorting and ordering (vovId_sort)
// ---------------------------------------------------------------------------

/// Comparators for qsort over float, int and short: -1, 0 or +1; NaN sorts
/// after every number and ties with NaN.
int innerZv_sort_float_asc(const void *a, const void *b);
int innerZv_sort_float_desc(const void *a, const void *b);
int innerZv_sort_int_asc(const void *a, const void *b);
int innerZv_sort_int_desc(const void *a, const void *b);
int innerZv_sort_short_asc(const void *a, const void *b);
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

// ---------------------------------------------------------------------------
// Console: warnings, prompts, dialogues, progress messages (vovId_input_TEXT)
// ---------------------------------------------------------------------------

/// Prints "\n\nWARNING: <message>\n" on standard output (not flushed).
void Zv_input_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // VOVID_H
