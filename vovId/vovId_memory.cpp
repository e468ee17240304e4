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
