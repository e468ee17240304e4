// Images in space: header transforms and trilinear resampling.
#include "vovId_private.h"
#include "vovId_space_tables.h"

#include <gsl/gsl_linalg.h>

#include <cstdint>
#include <vector>

namespace {

// This module's own set of the six matrices, built before the program's entry
// point runs; never changed or released. Only the MNI-to-Talairach one is
// used here; the others are kept in the object (gnu::used) so that their
// blocks stay reachable until exit rather than look leaked.
[[maybe_unused, gnu::used]] gsl_matrix *const Zvm_brett2mni_sup = innerZv_space_matrix(innerZv_table_sup);
[[maybe_unused, gnu::used]] gsl_matrix *const Zvm_brett2mni_inf = innerZv_space_matrix(innerZv_table_inf);
[[maybe_unused, gnu::used]] gsl_matrix *const Zvm_fslMni2otherMni = innerZv_space_matrix(innerZv_table_mni1);
[[maybe_unused, gnu::used]] gsl_matrix *const Zvm_otherTal2otherMni = innerZv_space_matrix(innerZv_table_mni2);
[[maybe_unused, gnu::used]] gsl_matrix *const Zvm_spmMni2otherMni = innerZv_space_matrix(innerZv_table_mni3);
gsl_matrix *const Zvm_otherMni2otherTal = innerZv_space_matrix(innerZv_table_tal);

// True when the LU factors of m have a zero pivot, the condition under which
// GSL's inversion reports a singular matrix; tested first so that the failure
// can say what is wrong with the image rather than with a matrix.
bool has_zero_pivot(gsl_matrix *m) {
  const size_t n = m->size1;
  gsl_matrix *lu = Zv_malloc_matrix(static_cast<int>(n), static_cast<int>(n));
  // GSL's own failures (its allocation among them) end as the library's do.
  gsl_error_handler_t *previous = innerZv_gsl_guard();
  gsl_permutation *perm = gsl_permutation_alloc(n);
  if (perm == nullptr) innerZv_no_memory();
  gsl_matrix_memcpy(lu, m);
  int sign = 0;
  gsl_linalg_LU_decomp(lu, perm, &sign);
  innerZv_gsl_unguard(previous);
  bool zero = false;
  for (size_t i = 0; i < n; i++) zero = zero || gsl_matrix_get(lu, i, i) == 0.0;
  gsl_permutation_free(perm);
  Zv_free_matrix(lu);
  return zero;
}

}  // namespace

gsl_matrix *Zv_nifti_transf(nifti_1_header hdr) {
  // Only an sform in MNI (4) or Talairach (3) space is used; anything else is
  // refused before the rows are touched, so an unset (often all-zero) sform
  // never reaches the inversion.
  if (hdr.sform_code != 4 && hdr.sform_code != 3) return nullptr;
  gsl_matrix *s = Zv_malloc_matrix(4, 4);
  const float *rows[3] = {hdr.srow_x, hdr.srow_y, hdr.srow_z};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) Zv_matrix_set(s, r, c, rows[r][c]);
  for (int c = 0; c < 4; c++) Zv_matrix_set(s, 3, c, c == 3 ? 1.0f : 0.0f);
  if (has_zero_pivot(s))
    Zv_error("The sform of a NIfTI header (sform_code %d) is singular: its voxels have no MNI coordinates",
             hdr.sform_code);
  gsl_matrix *inv = Zv_matrix_inv(s);
  gsl_matrix_free(s);
  if (hdr.sform_code == 4) return inv;
  // Talairach: the MNI point is moved to other-Talairach first.
  gsl_matrix *result = Zv_matrix_m2(inv, Zvm_otherMni2otherTal);
  gsl_matrix_free(inv);
  return result;
}

void Zv_trilinear_interp(const char *path, nifti_1_header hdr, float *source, float *destination, short *imgdim,
                         float *pixdim, float *nifti0) {
  gsl_matrix *m = Zv_nifti_transf(hdr);
  if (m == nullptr)
    Zv_error("Header of NIfTI file '%s' specifies a space other than MNI or Talairach. Please convert the image",
             path);
  float a[3][4];
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) a[r][c] = MATRIX(m, r, c);
  gsl_matrix_free(m);

  const int sx = hdr.dim[1], sy = hdr.dim[2], sz = hdr.dim[3];
  const int nx = imgdim[0], ny = imgdim[1], nz = imgdim[2];
  if (nx <= 0 || ny <= 0 || nz <= 0) return;
  const float last_x = static_cast<float>(sx - 1), last_y = static_cast<float>(sy - 1),
              last_z = static_cast<float>(sz - 1);
  const ptrdiff_t row = sx, slice = static_cast<ptrdiff_t>(sx) * sy;

  // A target position's millimetres depend on one axis each, so the
  // coordinates (from the image-grid conversion) and their products with the
  // matrix columns are tabulated per axis; every voxel then sums them in the
  // written order, ((m0 x + m1 y) + m2 z) + m3, with the same roundings.
  std::vector<float> px, py, pz;
  innerZv_or_no_memory([&] {
    px.resize(3 * static_cast<size_t>(nx));
    py.resize(3 * static_cast<size_t>(ny));
    pz.resize(3 * static_cast<size_t>(nz));
  });
  for (int i = 0; i < nx; i++) {
    float x = Zv_voxel_from_index(i, imgdim, pixdim, nifti0).x;
    for (int r = 0; r < 3; r++) px[3 * i + r] = a[r][0] * x;
  }
  for (int j = 0; j < ny; j++) {
    float y = Zv_voxel_from_index(j * nx, imgdim, pixdim, nifti0).y;
    for (int r = 0; r < 3; r++) py[3 * j + r] = a[r][1] * y;
  }
  for (int k = 0; k < nz; k++) {
    float z = Zv_voxel_from_index(static_cast<int>(static_cast<int64_t>(k) * nx * ny), imgdim, pixdim, nifti0).z;
    for (int r = 0; r < 3; r++) pz[3 * k + r] = a[r][2] * z;
  }

  float *out = destination;
  for (int k = 0; k < nz; k++) {
    const float *zk = &pz[3 * k];
    for (int j = 0; j < ny; j++) {
      const float *yj = &py[3 * j];
      for (int i = 0; i < nx; i++, out++) {
        const float *xi = &px[3 * i];
        float X = ((xi[0] + yj[0]) + zk[0]) + a[0][3];
        float Y = ((xi[1] + yj[1]) + zk[1]) + a[1][3];
        float Z = ((xi[2] + yj[2]) + zk[2]) + a[2][3];
        // floor(X) >= 0 and ceil(X) <= nx - 1 exactly when 0 <= X <= nx - 1;
        // a NaN fails both comparisons.
        if (!(X >= 0.0f && X <= last_x && Y >= 0.0f && Y <= last_y && Z >= 0.0f && Z <= last_z)) {
          *out = 0.0f;
          continue;
        }
        // Non-negative here, so truncation is the floor, and the ceiling is
        // one more unless the coordinate is whole.
        const int x0 = static_cast<int>(X), y0 = static_cast<int>(Y), z0 = static_cast<int>(Z);
        const float fx = X - static_cast<float>(x0), fy = Y - static_cast<float>(y0),
                    fz = Z - static_cast<float>(z0);
        const int dx = fx > 0.0f ? 1 : 0;
        const ptrdiff_t dy = fy > 0.0f ? row : 0;
        const ptrdiff_t dz = fz > 0.0f ? slice : 0;
        const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
        const float *v = source + (z0 * slice + y0 * row + x0);
        float c00 = v[0] * gz + v[dz] * fz;
        float c01 = v[dy] * gz + v[dy + dz] * fz;
        float c10 = v[dx] * gz + v[dx + dz] * fz;
        float c11 = v[dx + dy] * gz + v[dx + dy + dz] * fz;
        float c0 = gy * c00 + fy * c01;
        float c1 = gy * c10 + fy * c11;
        *out = gx * c0 + fx * c1;
      }
    }
  }
}
