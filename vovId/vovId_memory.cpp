// Memory: allocators that never return null, byte-order swaps.
#include "vovId.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

void *innerZv_calloc(int count, int size) {
  void *p = nullptr;
  if (count >= 0 && size >= 0) p = calloc(static_cast<size_t>(count), static_cast<size_t>(size));
  if (p == nullptr) Zv_error("Insufficient memory\n");
  return p;
}

void *innerZv_malloc(int count, int size) {
  // The product is taken in 64 bits so that it never wraps to a smaller block;
  // a negative count or size can never be served and counts as a failure.
  void *p = nullptr;
  if (count >= 0 && size >= 0) p = malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
  if (p == nullptr) Zv_error("Insufficient memory\n");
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

// ---------------------------------------------------------------------------
// Matrix accessors and allocation
// ---------------------------------------------------------------------------

namespace {

// GSL's default handler aborts with a core dump. While the library runs its own
// GSL calls this one stands in for it, so that a bad input ends like every
// other failure of the library: a clear message and exit status 1.
void gsl_fatal_handler(const char *reason, const char *file, int line, int gsl_errno) {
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
