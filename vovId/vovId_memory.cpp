// Memory: allocators that never return null, byte-order swaps.
#include "vovId_private.h"

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void innerZv_no_memory() { Zv_error("Insufficient memory\n"); }

void *innerZv_calloc(int count, int size) {
  void *p = nullptr;
  if (count >= 0 && size >= 0) p = calloc(static_cast<size_t>(count), static_cast<size_t>(size));
  if (p == nullptr) innerZv_no_memory();
  return p;
}

void *innerZv_malloc(int count, int size) {
  // The product is taken in 64 bits so that it never wraps to a smaller block;
  // a negative count or size can never be served and counts as a failure.
  void *p = nullptr;
  if (count >= 0 && size >= 0) p = malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
  if (p == nullptr) innerZv_no_memory();
  return p;
}

float *Zv_calloc_float(int n) { return static_cast<float *>(innerZv_calloc(n, 4)); }
int *Zv_calloc_int(int n) { return static_cast<int *>(innerZv_calloc(n, 4)); }
char *Zv_malloc_char(int n) { return static_cast<char *>(innerZv_malloc(n, 1)); }
unsigned char *Zv_malloc_unsigned_char(int n) { return static_cast<unsigned char *>(innerZv_malloc(n, 1)); }
short *Zv_malloc_short(int n) { return static_cast<short *>(innerZv_malloc(n, 2)); }
float *Zv_malloc_float(int n) { return static_cast<float *>(innerZv_malloc(n, 4)); }
int *Zv_malloc_int(int n) { return static_cast<int *>(innerZv_malloc(n, 4)); }
voxel *Zv_malloc_voxel(int n) { return static_cast<voxel *>(innerZv_malloc(n, 6)); }
char **Zv_malloc_pchar(int n) { return static_cast<char **>(innerZv_malloc(n, 8)); }
float **Zv_malloc_pfloat(int n) { return static_cast<float **>(innerZv_malloc(n, 8)); }
int **Zv_malloc_pint(int n) { return static_cast<int **>(innerZv_malloc(n, 8)); }

void Zv_swap_endian_short(short *p) {
  uint16_t u;
  memcpy(&u, p, 2);
  u = static_cast<uint16_t>((u >> 8) | (u << 8));
  memcpy(p, &u, 2);
}

void Zv_swap_endian_int(int *p) {
  uint32_t u;
  memcpy(&u, p, 4);
  u = __builtin_bswap32(u);
  memcpy(p, &u, 4);
}

void Zv_swap_endian_float(float *p) {
  uint32_t u;
  memcpy(&u, p, 4);
  u = __builtin_bswap32(u);
  memcpy(p, &u, 4);
}

// ---------------------------------------------------------------------------
// String vectors, text tables and memory helpers
// ---------------------------------------------------------------------------

namespace {

// A table count parsed from its text (base 10); a missing text counts as 0,
// and values beyond the int range are held at its ends.
int table_count(const char *text) {
  if (text == nullptr) return 0;
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Position of a cell whose row and column are known to be in range.
long table_cell(char **t, int row, int col) {
  return 2 + static_cast<long>(row) * table_count(t[1]) + col;
}

// A heap copy of text, taken literally.
char *copy_string(const char *text) {
  size_t length = strlen(text);
  if (length >= static_cast<size_t>(INT_MAX)) innerZv_no_memory();
  char *copy = Zv_malloc_char(static_cast<int>(length) + 1);
  memcpy(copy, text, length + 1);
  return copy;
}

int find_string(int count, char **v, const char *text) {
  for (int k = 0; k < count; ++k)
    if (strcmp(v[k], text) == 0) return k;
  return -1;
}

}  // namespace

int Zv_table_nrow(char **t) { return table_count(t[0]); }
int Zv_table_ncol(char **t) { return table_count(t[1]); }

char *TABLE(char **t, int row, int col) {
  if (row < 0 || row >= Zv_table_nrow(t)) Zv_error("Table does not have this row %d", row);
  if (col < 0 || col >= Zv_table_ncol(t)) Zv_error("Table does not have this column %d", col);
  return t[table_cell(t, row, col)];
}

void Zv_table_set(char **t, int row, int col, char *text) {
  if (row < 0 || row >= Zv_table_nrow(t)) Zv_error("Table does not have this row");
  if (col < 0 || col >= Zv_table_ncol(t)) Zv_error("Table does not have this column");
  t[table_cell(t, row, col)] = text;
}

int Zv_get_table_row_pos(char **t, const char *name) {
  int nrow = Zv_table_nrow(t);
  for (int r = 0; r < nrow; ++r)
    if (strcmp(TABLE(t, r, 0), name) == 0) return r;
  return -1;
}

int Zv_get_table_row_pos_or_die(char **t, const char *name) {
  int r = Zv_get_table_row_pos(t, name);
  if (r < 0) Zv_error("Row '%s' not found in the table.", name);
  return r;
}

void Zv_free_table(char **t) {
  if (t[0] == nullptr) return;
  // The size is read before the count strings themselves are released.
  // A negative count means no cells, even when both are negative.
  int nrow = Zv_table_nrow(t), ncol = Zv_table_ncol(t);
  long cells = nrow > 0 && ncol > 0 ? static_cast<long>(nrow) * ncol : 0;
  for (long k = 0; k < 2 + cells; ++k) free(t[k]);
}

char *Zv_malloc_string(const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  return copy_string(text);
}

void Zv_malloc_vs_string(char **v, int count, char *s0, ...) {
  if (count <= 0) return;
  v[0] = copy_string(s0);
  va_list ap;
  va_start(ap, s0);
  for (int k = 1; k < count; ++k) v[k] = copy_string(va_arg(ap, char *));
  va_end(ap);
}

void Zv_insert_string(int count, char **v, int index, char *text) {
  // The array has room for count + 1 pointers: a position outside 0 … count
  // is taken as the nearest end rather than written out of bounds.
  if (count < 0) count = 0;
  if (index < 0) index = 0;
  if (index > count) index = count;
  char *copy = copy_string(text);
  if (index < count) memmove(v + index + 1, v + index, static_cast<size_t>(count - index) * sizeof(char *));
  v[index] = copy;
}

void Zv_remove_string(int count, char **v, int index) {
  // A position outside the vector holds nothing of it: nothing is freed.
  if (index < 0 || index >= count) return;
  free(v[index]);
  if (index < count - 1) memmove(v + index, v + index + 1, static_cast<size_t>(count - 1 - index) * sizeof(char *));
}

int Zv_get_string_pos(int count, char **v, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  return find_string(count, v, text);
}

int Zv_get_string_pos_or_die(int count, char **v, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  int k = find_string(count, v, text);
  if (k < 0) Zv_error("ID '%s' not found", text);
  return k;
}

int Zv_get_substring_pos(int count, int len, char **v, const char *fmt, ...) {
  ZV_FORMAT(text, fmt);
  // A negative length compares whole strings, as strncmp does with the
  // converted size.
  size_t n = len < 0 ? SIZE_MAX : static_cast<size_t>(len);
  for (int k = 0; k < count; ++k)
    if (strncmp(v[k], text, n) == 0) return k;
  return -1;
}

void Zv_free_vs_string(int count, char **v) {
  for (int k = 0; k < count; ++k) free(v[k]);
}

void Zv_free_vpv_float(int count, float **v) {
  for (int k = 0; k < count; ++k) free(v[k]);
}

void Zv_free_floats(float *p, ...) {
  if (p == nullptr) return;
  free(p);
  va_list ap;
  va_start(ap, p);
  for (float *q = va_arg(ap, float *); q != nullptr; q = va_arg(ap, float *)) free(q);
  va_end(ap);
}

void Zv_free_ints(int *p, ...) {
  if (p == nullptr) return;
  free(p);
  va_list ap;
  va_start(ap, p);
  for (int *q = va_arg(ap, int *); q != nullptr; q = va_arg(ap, int *)) free(q);
  va_end(ap);
}

void Zv_memset_float(float *a, int n) {
  if (n > 0) memset(a, 0, static_cast<size_t>(n) * sizeof(float));
}

void Zv_memset_short(short *a, int n) {
  if (n > 0) memset(a, 0, static_cast<size_t>(n) * sizeof(short));
}

void Zv_swap_float(float *a, float *b) {
  float t = *a;
  *a = *b;
  *b = t;
}

void Zv_swap_int(int *a, int *b) {
  int t = *a;
  *a = *b;
  *b = t;
}

void Zv_swap_short(short *a, short *b) {
  short t = *a;
  *a = *b;
  *b = t;
}

void Zv_swap_string(char **a, char **b) {
  char *t = *a;
  *a = *b;
  *b = t;
}

// ---------------------------------------------------------------------------
// Matrix accessors and allocation
// ---------------------------------------------------------------------------

namespace {

// GSL's default handler aborts with a core dump. While the library runs its own
// GSL calls this one stands in for it, so that a bad input ends like every
// other failure of the library: a clear message and exit status 1.
void gsl_fatal_handler(const char *reason, const char *file, int line, int gsl_errno) {
  // GSL's own allocations fail like the library's.
  if (gsl_errno == GSL_ENOMEM) innerZv_no_memory();
  Zv_error("GSL error %d: %s (%s, line %d)", gsl_errno, reason, file, line);
}

// Element access out of range: left to GSL so that its current handler decides.
float matrix_get_checked(gsl_matrix *m, int i, int j) {
  gsl_error_handler_t *previous = innerZv_gsl_guard();
  double value = gsl_matrix_get(m, static_cast<size_t>(i), static_cast<size_t>(j));
  innerZv_gsl_unguard(previous);
  return static_cast<float>(value);
}

gsl_matrix *matrix_alloc(int rows, int cols, bool zeroed) {
  gsl_error_handler_t *previous = innerZv_gsl_guard();
  gsl_matrix *m = zeroed ? gsl_matrix_calloc(static_cast<size_t>(rows), static_cast<size_t>(cols))
                         : gsl_matrix_alloc(static_cast<size_t>(rows), static_cast<size_t>(cols));
  innerZv_gsl_unguard(previous);
  // A caller's handler may have let GSL return null: the allocators never do.
  if (m == nullptr) Zv_error("Cannot allocate a matrix of %d rows and %d columns", rows, cols);
  return m;
}

}  // namespace

gsl_error_handler_t *innerZv_gsl_guard() {
  gsl_error_handler_t *previous = gsl_set_error_handler(&gsl_fatal_handler);
  // A null previous handler is GSL's default; any other belongs to the caller.
  if (previous != nullptr) gsl_set_error_handler(previous);
  return previous;
}

void innerZv_gsl_unguard(gsl_error_handler_t *previous) {
  if (previous == nullptr) gsl_set_error_handler(nullptr);
}

int Zv_matrix_nrow(gsl_matrix *m) { return static_cast<int>(m->size1); }
int Zv_matrix_ncol(gsl_matrix *m) { return static_cast<int>(m->size2); }

float MATRIX(gsl_matrix *m, int i, int j) {
  // Negative indexes wrap to huge unsigned values and fail the same test.
  if (static_cast<size_t>(i) < m->size1 && static_cast<size_t>(j) < m->size2)
    return static_cast<float>(m->data[static_cast<size_t>(i) * m->tda + static_cast<size_t>(j)]);
  return matrix_get_checked(m, i, j);
}

float MATRIX(gsl_matrix *m, int i, int j, int) { return MATRIX(m, i, j); }

void Zv_matrix_set(gsl_matrix *m, int i, int j, float v) {
  if (static_cast<size_t>(i) < m->size1 && static_cast<size_t>(j) < m->size2) {
    m->data[static_cast<size_t>(i) * m->tda + static_cast<size_t>(j)] = static_cast<double>(v);
    return;
  }
  gsl_error_handler_t *previous = innerZv_gsl_guard();
  gsl_matrix_set(m, static_cast<size_t>(i), static_cast<size_t>(j), static_cast<double>(v));
  innerZv_gsl_unguard(previous);
}

gsl_matrix *Zv_malloc_matrix(int rows, int cols) { return matrix_alloc(rows, cols, false); }
gsl_matrix *Zv_calloc_matrix(int rows, int cols) { return matrix_alloc(rows, cols, true); }

void Zv_free_matrix(gsl_matrix *m) { gsl_matrix_free(m); }

void Zv_memset_matrix(gsl_matrix *m, int, int) { gsl_matrix_set_zero(m); }
