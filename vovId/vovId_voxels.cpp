// Grid: image-grid conversions and face-neighbour indexes.
#include "vovId_private.h"
#include "vovId_space_tables.h"

#include <cfloat>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Grid position along one axis of millimetre coordinate c: the difference
// rounded, then the quotient rounded, then truncated toward zero.
inline int axis_position(short c, float origin, float step) {
  float difference = static_cast<float>(c) - origin;
  float quotient = difference / step;
  return innerZv_trunc_int(quotient);
}

// Millimetre coordinate of grid position p along one axis: the product
// rounded, then the sum rounded, truncated and kept in 16 bits.
inline short axis_coordinate(int p, float origin, float step) {
  float product = static_cast<float>(p) * step;
  float sum = product + origin;
  return static_cast<short>(innerZv_trunc_int(sum));
}

// A candidate coordinate moved by delta millimetres in single precision.
inline short moved(short c, float delta) {
  float sum = static_cast<float>(c) + delta;
  return static_cast<short>(innerZv_trunc_int(sum));
}

// Codes of the previous neighbours along x, y and z: their positions in the
// 3 × 3 × 3 block around a voxel on the usual (x-flipped) templates.
constexpr int kPreviousCodes[3] = {4, 10, 12};

inline bool inside_border(int p, int n) { return p >= 2 && p <= n - 3; }

// Linear index in wrapping 32-bit arithmetic, as the grid defines it.
inline int linear_index(int i, int j, int k, int nx, int ny) {
  uint32_t index = static_cast<uint32_t>(i) +
                   static_cast<uint32_t>(nx) * (static_cast<uint32_t>(j) + static_cast<uint32_t>(ny) * static_cast<uint32_t>(k));
  return static_cast<int>(index);
}

// For one axis, the grid position (or -1 inside the two-layer border) that
// each of the three candidates of a voxel at position p lands on: the voxel's
// own coordinate converted back (same), and moved by plus or minus the step.
// Both grid conversions depend on one axis position only, so these tables
// give exactly what the per-voxel conversions would.
struct AxisTable {
  std::vector<int> same, plus, minus;

  AxisTable(int n, float step, float origin) : same(n), plus(n), minus(n) {
    float delta = fabsf(step);
    auto bordered = [n](int p) { return inside_border(p, n) ? p : -1; };
    for (int p = 0; p < n; p++) {
      short c = axis_coordinate(p, origin, step);
      same[p] = bordered(axis_position(c, origin, step));
      plus[p] = bordered(axis_position(moved(c, delta), origin, step));
      minus[p] = bordered(axis_position(moved(c, -delta), origin, step));
    }
  }
};

// Index of a candidate whose three positions are all inside the border, or -1.
inline int candidate(int i, int j, int k, int nx, int ny) {
  return (i < 0 || j < 0 || k < 0) ? -1 : linear_index(i, j, k, nx, ny);
}

}  // namespace

int Zv_index_from_voxel(voxel v, short *imgdim, float *pixdim, float *nifti0, char border) {
  int i = axis_position(v.x, nifti0[0], pixdim[0]);
  int j = axis_position(v.y, nifti0[1], pixdim[1]);
  int k = axis_position(v.z, nifti0[2], pixdim[2]);
  if (border != 0 &&
      !(inside_border(i, imgdim[0]) && inside_border(j, imgdim[1]) && inside_border(k, imgdim[2])))
    return -1;
  return linear_index(i, j, k, imgdim[0], imgdim[1]);
}

voxel Zv_voxel_from_index(int index, short *imgdim, float *pixdim, float *nifti0) {
  // The row number is kept in an int: grids with more than 32,767 rows
  // (every 1 mm template) would otherwise wrap.
  int row = index / imgdim[0];
  voxel v;
  v.x = axis_coordinate(index % imgdim[0], nifti0[0], pixdim[0]);
  v.y = axis_coordinate(row % imgdim[1], nifti0[1], pixdim[1]);
  v.z = axis_coordinate(row / imgdim[1], nifti0[2], pixdim[2]);
  return v;
}

int Zv_get3PrevNeighbors(int v, float *mask, int *indsVoxels, int *indsNeighbors, short *imgdim, float *pixdim,
                         float *nifti0) {
  voxel vox = Zv_voxel_from_index(v, imgdim, pixdim, nifti0);
  voxel candidates[3] = {vox, vox, vox};
  candidates[0].x = moved(vox.x, fabsf(pixdim[0]));
  candidates[1].y = moved(vox.y, -fabsf(pixdim[1]));
  candidates[2].z = moved(vox.z, -fabsf(pixdim[2]));
  int found = 0;
  for (int c = 0; c < 3; c++) {
    int index = Zv_index_from_voxel(candidates[c], imgdim, pixdim, nifti0, 1);
    if (index != -1 && innerZv_in_mask(mask[index])) {
      indsVoxels[found] = index;
      indsNeighbors[found] = kPreviousCodes[c];
      found++;
    }
  }
  return found;
}

namespace {

long write_neighbour_index(FILE *out, int connectivity, float *mask, short *imgdim, float *pixdim, float *nifti0) {
  const int nx = imgdim[0], ny = imgdim[1], nz = imgdim[2];
  AxisTable ax(nx, pixdim[0], nifti0[0]), ay(ny, pixdim[1], nifti0[1]), az(nz, pixdim[2], nifti0[2]);

  // Records are assembled in a block and written with one call per block.
  constexpr int kRecords = 8192;
  std::vector<int32_t> block(6 * kRecords);
  int filled = 0;
  long written = 0;
  auto entry = [mask](int index) { return (index != -1 && innerZv_in_mask(mask[index])) ? index : -1; };

  for (int k = 0; k < nz; k++) {
    for (int j = 0; j < ny; j++) {
      for (int i = 0; i < nx; i++) {
        int32_t *r = &block[6 * filled];
        int sx = ax.same[i], sy = ay.same[j], sz = az.same[k];
        if (connectivity == 3) {
          const int found[3] = {entry(candidate(ax.plus[i], sy, sz, nx, ny)),
                                entry(candidate(sx, ay.minus[j], sz, nx, ny)),
                                entry(candidate(sx, sy, az.minus[k], nx, ny))};
          int n = 0;
          for (int c = 0; c < 3; c++) {
            if (found[c] != -1) {
              r[2 * n] = found[c];
              r[2 * n + 1] = kPreviousCodes[c];
              n++;
            }
          }
          for (; n < 3; n++) r[2 * n] = r[2 * n + 1] = -1;
        } else {
          r[0] = entry(candidate(ax.plus[i], sy, sz, nx, ny));
          r[1] = entry(candidate(sx, ay.minus[j], sz, nx, ny));
          r[2] = entry(candidate(sx, sy, az.minus[k], nx, ny));
          r[3] = entry(candidate(ax.minus[i], sy, sz, nx, ny));
          r[4] = entry(candidate(sx, ay.plus[j], sz, nx, ny));
          r[5] = entry(candidate(sx, sy, az.plus[k], nx, ny));
        }
        if (++filled == kRecords) {
          if (fwrite(block.data(), sizeof(int32_t), 6 * static_cast<size_t>(filled), out) != 6u * filled) return -1;
          written += filled;
          filled = 0;
        }
      }
    }
  }
  if (fwrite(block.data(), sizeof(int32_t), 6 * static_cast<size_t>(filled), out) != 6u * filled) return -1;
  return written + filled;
}

}  // namespace

long Zv_write_neighbour_index(FILE *out, int connectivity, float *mask, short *imgdim, float *pixdim,
                              float *nifti0) {
  if (connectivity != 3 && connectivity != 6) return 0;
  return innerZv_or_no_memory(
      [&] { return write_neighbour_index(out, connectivity, mask, imgdim, pixdim, nifti0); });
}

// ---------------------------------------------------------------------------
// Standard grid, distances and nearest region
// ---------------------------------------------------------------------------

namespace {

// The standard 2 mm MNI grid as an image grid; the conversions below go
// through the image-grid arithmetic, which gives the integer formulas exactly
// for every position inside the standard box.
short kStandardDim[3] = {91, 109, 91};
float kStandardStep[3] = {-2.0f, 2.0f, 2.0f};
float kStandardOrigin[3] = {90.0f, -126.0f, -72.0f};

// The accepted box leaves out the two outermost layers on every face.
inline bool in_standard_box(voxel v) {
  return v.x >= -86 && v.x <= 86 && v.y >= -122 && v.y <= 86 && v.z >= -68 && v.z <= 104;
}

}  // namespace

int Zv_index_from_voxel(voxel v) {
  if (!in_standard_box(v)) return -1;
  // Inside the box every difference from the origin has the sign of the step,
  // so truncation is the floor of the integer formula.
  return Zv_index_from_voxel(v, kStandardDim, kStandardStep, kStandardOrigin, 0);
}

voxel Zv_voxel_from_index(int index) {
  return Zv_voxel_from_index(index, kStandardDim, kStandardStep, kStandardOrigin);
}

float Zv_voxel_distance2(voxel a, voxel b) {
  float dx = static_cast<float>(a.x - b.x);
  float dy = static_cast<float>(a.y - b.y);
  float dz = static_cast<float>(a.z - b.z);
  float dx2 = dx * dx, dy2 = dy * dy, dz2 = dz * dz;
  float xy = dx2 + dy2;
  return xy + dz2;
}

namespace {

int nearest_region(voxel v, int count, const float *values, const short *imgdim, const float *pixdim,
                   const float *nifti0) {
  const int nx = imgdim[0], ny = imgdim[1];
  // Walk the positions with counters rather than dividing every index; the
  // coordinates are those of the image-grid conversion of each index.
  std::vector<short> xs(nx), ys(ny);
  for (int p = 0; p < nx; p++) xs[p] = axis_coordinate(p, nifti0[0], pixdim[0]);
  for (int p = 0; p < ny; p++) ys[p] = axis_coordinate(p, nifti0[1], pixdim[1]);

  int best = 0;
  float best_distance = FLT_MAX;
  int i = 0, j = 0, k = 0;
  int64_t dy2 = 0, dz2 = 0;
  auto set_dz = [&] {
    int64_t dz = axis_coordinate(k, nifti0[2], pixdim[2]) - v.z;
    dz2 = dz * dz;
  };
  auto set_dy = [&] {
    int64_t dy = ys[j] - v.y;
    dy2 = dy * dy;
  };
  set_dz();
  set_dy();
  for (int index = 0; index < count; index++) {
    if (values[index] != 0.0f) {
      // 64-bit squares: no overflow for any pair of 16-bit coordinates.
      int64_t dx = xs[i] - v.x;
      float distance = static_cast<float>(dx * dx + dy2 + dz2);
      if (distance == 0.0f) return index;
      if (distance < best_distance) {
        best = index;
        best_distance = distance;
      }
    }
    if (++i == nx) {
      i = 0;
      if (++j == ny) {
        j = 0;
        k++;
        set_dz();
      }
      set_dy();
    }
  }
  return best;
}

}  // namespace

int Zv_nearest_region(voxel v, int count, float *values, short *imgdim, float *pixdim, float *nifti0) {
  if (count <= 0 || imgdim[0] <= 0 || imgdim[1] <= 0) return 0;
  return innerZv_or_no_memory([&] { return nearest_region(v, count, values, imgdim, pixdim, nifti0); });
}

// ---------------------------------------------------------------------------
// Coordinate spaces and in-place transforms
// ---------------------------------------------------------------------------

namespace {

// Built before the program's entry point runs; never changed or released.
// This module's own set of the six matrices; the in-place transforms use it.
// The unused one is kept in the object (gnu::used) so that its block stays
// reachable until exit rather than look leaked.
gsl_matrix *const Zvm_brett2mni_sup = innerZv_space_matrix(innerZv_table_sup);
gsl_matrix *const Zvm_brett2mni_inf = innerZv_space_matrix(innerZv_table_inf);
gsl_matrix *const Zvm_fslMni2otherMni = innerZv_space_matrix(innerZv_table_mni1);
gsl_matrix *const Zvm_otherTal2otherMni = innerZv_space_matrix(innerZv_table_mni2);
gsl_matrix *const Zvm_spmMni2otherMni = innerZv_space_matrix(innerZv_table_mni3);
[[maybe_unused, gnu::used]] gsl_matrix *const Zvm_otherMni2otherTal = innerZv_space_matrix(innerZv_table_tal);

// Replaces v by M (x, y, z, 1), rounded half away from zero.
void transform_in_place(gsl_matrix *m, voxel *v) {
  gsl_matrix *column = Zv_matrix_from_voxel(*v);
  gsl_matrix *result = Zv_matrix_m2(m, column);
  Zv_voxel_from_matrix(v, result);
  gsl_matrix_free(result);
  gsl_matrix_free(column);
}

}  // namespace

gsl_matrix *Zv_matrix_from_voxel(voxel v) {
  gsl_matrix *m = Zv_malloc_matrix(4, 1);
  Zv_matrix_set(m, 0, 0, static_cast<float>(v.x));
  Zv_matrix_set(m, 1, 0, static_cast<float>(v.y));
  Zv_matrix_set(m, 2, 0, static_cast<float>(v.z));
  Zv_matrix_set(m, 3, 0, 1.0f);
  return m;
}

void Zv_voxel_from_matrix(voxel *v, gsl_matrix *m) {
  if (Zv_matrix_nrow(m) < 3) Zv_error("Matrix does not contain enough rows for a voxel");
  v->x = static_cast<short>(innerZv_trunc_int(Zv_round(MATRIX(m, 0, 0))));
  v->y = static_cast<short>(innerZv_trunc_int(Zv_round(MATRIX(m, 1, 0))));
  v->z = static_cast<short>(innerZv_trunc_int(Zv_round(MATRIX(m, 2, 0))));
}

void Zv_brett2mni(voxel *v) { transform_in_place(v->z < 0 ? Zvm_brett2mni_inf : Zvm_brett2mni_sup, v); }

void Zv_fslMni2otherMni(voxel *v) { transform_in_place(Zvm_fslMni2otherMni, v); }

void Zv_otherTal2otherMni(voxel *v) { transform_in_place(Zvm_otherTal2otherMni, v); }

void Zv_spmMni2otherMni(voxel *v) { transform_in_place(Zvm_spmMni2otherMni, v); }

// ---------------------------------------------------------------------------
// Gaussian smoothing
// ---------------------------------------------------------------------------

namespace {

// One axis of the separable kernel: the weight of each distance in voxels,
// the radius, and for every position on a line the sum of the weights that
// reach it (fewer at the borders), summed in the same order as the values.
struct SmoothingAxis {
  int n;
  int radius;  // -1 for a kernel that reaches nothing (negative or NaN sigma)
  std::vector<float> weight, norm;

  SmoothingAxis(int size, float sigma, float step) : n(size), weight(size), norm(size) {
    const float width = fabsf(step);
    // Computed in float as a 16-bit radius would be; never beyond the line,
    // which the weight table covers, so large kernels cannot wrap around.
    float r = ceilf(4.0f * sigma / width);
    radius = !(r >= 0.0f) ? -1 : (r > static_cast<float>(n - 1) ? n - 1 : static_cast<int>(r));
    for (int d = 0; d < n; d++) {
      double upper = (d + 0.5) * static_cast<double>(width) / static_cast<double>(sigma);
      double lower = (d - 0.5) * static_cast<double>(width) / static_cast<double>(sigma);
      weight[d] = static_cast<float>(Zv_pz(upper) - Zv_pz(lower));
    }
    for (int j = 0; j < n; j++) {
      float sum = 0.0f;
      for (int k = first(j); k <= last(j); k++) sum += weight[k > j ? k - j : j - k];
      norm[j] = sum;
    }
  }
  int first(int j) const { return j - radius < 0 ? 0 : j - radius; }
  int last(int j) const { return j + radius > n - 1 ? n - 1 : j + radius; }
};

// out[j] = sum of line[k] * w[|k - j|] over the reach of j, in increasing k.
// Interior and border positions alike add their terms in that order, so the
// result matches the one-position-at-a-time sum exactly; the loop over j is
// innermost so that it runs over contiguous floats.
void smooth_contiguous_line(const float *__restrict line, float *__restrict acc, const SmoothingAxis &a) {
  const int n = a.n, r = a.radius;
  for (int j = 0; j < n; j++) acc[j] = 0.0f;
  for (int t = -r; t <= r; t++) {
    const float w = a.weight[t < 0 ? -t : t];
    const int lo = t < 0 ? -t : 0, hi = t > 0 ? n - t : n;
    const float *__restrict src = line + t;
    for (int j = lo; j < hi; j++) acc[j] += src[j] * w;
  }
}

// One output row (count floats) of a pass along a strided axis: rows[k] is
// the k-th row of the lines along that axis, as it was before the pass.
void smooth_row(const float *__restrict rows, int count, int j, const SmoothingAxis &a, float *__restrict out) {
  for (int x = 0; x < count; x++) out[x] = 0.0f;
  for (int k = a.first(j); k <= a.last(j); k++) {
    const float w = a.weight[k > j ? k - j : j - k];
    const float *__restrict src = rows + static_cast<size_t>(k) * count;
    for (int x = 0; x < count; x++) out[x] += src[x] * w;
  }
  const float norm = a.norm[j];
  for (int x = 0; x < count; x++) out[x] /= norm;
}

}  // namespace

namespace {

void smooth3d(const float *in, float *out, float sigma, int nx, int ny, int nz, const float *pixdim) {
  // All work memory is taken before the output is touched.
  const SmoothingAxis ax(nx, sigma, pixdim[0]), ay(ny, sigma, pixdim[1]), az(nz, sigma, pixdim[2]);
  const size_t nxy = static_cast<size_t>(nx) * ny;
  std::vector<float> acc(nx);
  std::vector<float> block(std::max(nxy, static_cast<size_t>(nx) * nz));

  // Along x, from in to out; each line is read whole before it is written,
  // so in and out may even be the same array.
  for (size_t line = 0; line < static_cast<size_t>(ny) * nz; line++) {
    const float *src = in + line * nx;
    float *dst = out + line * nx;
    smooth_contiguous_line(src, acc.data(), ax);
    for (int j = 0; j < nx; j++) dst[j] = acc[j] / ax.norm[j];
  }

  // Along y, slice by slice: the lines of a slice are the columns of an
  // ny x nx block, smoothed from a copy of the block.
  for (int k = 0; k < nz; k++) {
    float *slice = out + k * nxy;
    std::copy(slice, slice + nxy, block.begin());
    for (int j = 0; j < ny; j++) smooth_row(block.data(), nx, j, ay, slice + static_cast<size_t>(j) * nx);
  }

  // Along z, row by row: the rows y = j of all slices form an nz x nx block.
  for (int j = 0; j < ny; j++) {
    for (int k = 0; k < nz; k++) {
      const float *row = out + k * nxy + static_cast<size_t>(j) * nx;
      std::copy(row, row + nx, block.begin() + static_cast<size_t>(k) * nx);
    }
    for (int k = 0; k < nz; k++) smooth_row(block.data(), nx, k, az, out + k * nxy + static_cast<size_t>(j) * nx);
  }
}

}  // namespace

void Zv_smooth3d(float *in, float *out, float sigma, short *dims, float *pixdim) {
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  if (nx < 1 || ny < 1 || nz < 1) return;
  innerZv_or_no_memory([&] { smooth3d(in, out, sigma, nx, ny, nz, pixdim); });
}

// ---------------------------------------------------------------------------
// Grouping of points by distance
// ---------------------------------------------------------------------------

// The groups are the connected components of the graph that joins two points
// at a squared distance of at most 64. Points are bucketed into cubes of 8
// units, so that joined points lie in the same or adjacent cubes, and joined
// through a union-find forest; groups are then numbered by their first
// member, members listed in increasing position.
namespace {

inline int group_root(std::vector<int> &parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Cube number along one axis (rounding down, also for negative coordinates).
inline int cube_of(short c) { return (static_cast<int>(c) + 32768) >> 3; }

inline uint64_t cube_key(int cx, int cy, int cz) {
  return (static_cast<uint64_t>(cx) << 26) | (static_cast<uint64_t>(cy) << 13) | static_cast<uint64_t>(cz);
}

// The grouping of n > 0 points, with standard containers as work arrays.
int group_points(int **groups, int n, voxel *points) {
  std::vector<int> parent(n);
  for (int i = 0; i < n; i++) parent[i] = i;
  auto join = [&parent](int a, int b) {
    int ra = group_root(parent, a), rb = group_root(parent, b);
    // The smaller position stays the root: it is the group's first member.
    if (ra < rb) parent[rb] = ra;
    else if (rb < ra) parent[ra] = rb;
  };

  // Points sorted by cube, then by exact position, then by list position.
  // Copies of one position (distance 0) join the first of them, and only
  // that first one takes part in the search, so that repeated points cannot
  // make the search quadratic.
  struct Entry {
    uint64_t cube, position;
    int index;
    bool operator<(const Entry &o) const {
      if (cube != o.cube) return cube < o.cube;
      if (position != o.position) return position < o.position;
      return index < o.index;
    }
  };
  std::vector<Entry> sorted(n);
  for (int i = 0; i < n; i++) {
    const voxel &p = points[i];
    uint64_t position = (static_cast<uint64_t>(static_cast<uint16_t>(p.x)) << 32) |
                        (static_cast<uint64_t>(static_cast<uint16_t>(p.y)) << 16) | static_cast<uint16_t>(p.z);
    sorted[i] = {cube_key(cube_of(p.x), cube_of(p.y), cube_of(p.z)), position, i};
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> distinct;  // first list position of every distinct point, cube by cube
  std::vector<uint64_t> distinct_cube;
  distinct.reserve(n);
  for (int a = 0; a < n; a++) {
    if (a > 0 && sorted[a].cube == sorted[a - 1].cube && sorted[a].position == sorted[a - 1].position) {
      join(distinct.back(), sorted[a].index);
      continue;
    }
    distinct.push_back(sorted[a].index);
    distinct_cube.push_back(sorted[a].cube);
  }
  int d = static_cast<int>(distinct.size());
  std::unordered_map<uint64_t, std::pair<int, int>> spans;
  spans.reserve(d);
  for (int a = 0; a < d;) {
    int b = a;
    while (b < d && distinct_cube[b] == distinct_cube[a]) b++;
    spans.emplace(distinct_cube[a], std::make_pair(a, b));
    a = b;
  }

  for (int a = 0; a < d; a++) {
    int i = distinct[a];
    int cx = cube_of(points[i].x), cy = cube_of(points[i].y), cz = cube_of(points[i].z);
    for (int dz = -1; dz <= 1; dz++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          int nx = cx + dx, ny = cy + dy, nz = cz + dz;
          if (nx < 0 || ny < 0 || nz < 0 || nx > 8191 || ny > 8191 || nz > 8191) continue;
          auto span = spans.find(cube_key(nx, ny, nz));
          if (span == spans.end()) continue;
          for (int s = span->second.first; s < span->second.second; s++) {
            if (s <= a) continue;  // every pair once
            int m = distinct[s];
            if (group_root(parent, i) == group_root(parent, m)) continue;
            if (Zv_voxel_distance2(points[i], points[m]) <= 64.0f) join(i, m);
          }
        }
  }

  // Number groups by their first member and size each one.
  std::vector<int> group_of(n, -1), counts;
  for (int i = 0; i < n; i++) {
    int r = group_root(parent, i);
    if (group_of[r] < 0) {
      group_of[r] = static_cast<int>(counts.size());
      counts.push_back(0);
    }
    group_of[i] = group_of[r];
    counts[group_of[i]]++;
  }
  int G = static_cast<int>(counts.size());
  for (int g = 0; g < G; g++) {
    groups[g] = Zv_malloc_int(counts[g] + 1);
    groups[g][0] = 0;
  }
  for (int i = 0; i < n; i++) {
    int *group = groups[group_of[i]];
    group[++group[0]] = i;
  }
  return G;
}

}  // namespace

int Zv_cluster_sorted_voxels(int **groups, int n, voxel *points) {
  if (n <= 0) return 0;
  return innerZv_or_no_memory([&] { return group_points(groups, n, points); });
}


// ---------------------------------------------------------------------------
// P-value maps
// ---------------------------------------------------------------------------

namespace {

// Complementary p-values of a statistic map: positive statistics against the
// positive null sample, negative ones (as magnitudes) against the negative
// sample with a minus sign. Exactly zero and NaN statistics give 0. When
// `negative` is null only the positive map is made.
void fill_pvalue_maps(int n, const float *statistics, int m, float *positive_null, float *negative_null,
                      float *positive, float *negative) {
  for (int i = 0; i < n; i++) {
    float v = statistics[i];
    positive[i] = v > 0 ? Zv_float2complp(v, m, positive_null) : 0.0f;
    if (negative != nullptr) negative[i] = v < 0 ? -Zv_float2complp(-v, m, negative_null) : 0.0f;
  }
}

}  // namespace

void Zv_t_or_z_to_p(int n, float *statistics, int m, float *positive_null, float *negative_null, float *positive,
                    float *negative) {
  fill_pvalue_maps(n, statistics, m, positive_null, negative_null, positive, negative);
}

void Zv_t_or_z_to_p2(int n, float *statistics, int m, float *null_sample, float *output) {
  for (int i = 0; i < n; i++) {
    float v = statistics[i];
    if (v == 0) continue;  // the caller's value stays
    output[i] = v > 0 ? Zv_float2complp(v, m, null_sample) : 0.0f;
  }
}

namespace {

// The NIfTI-1 intent code of a p-value map.
constexpr short kIntentPValue = 22;

void save_pvalue_map(nifti_1_header hdr, int n, float *map, const char *name, const char *suffix) {
  Zv_save_nifti(hdr, kIntentPValue, 0.0f, 1, n, &map, "%s%s", name, suffix);
}

}  // namespace

void Zv_t_or_z_to_p(int n, float *statistics, int m, float *null_sample, nifti_1_header hdr, char *name) {
  float *positive = Zv_calloc_float(n);
  fill_pvalue_maps(n, statistics, m, null_sample, nullptr, positive, nullptr);
  save_pvalue_map(hdr, n, positive, name, "");
  free(positive);
}

void Zv_t_or_z_to_p(int n, float *statistics, int m, float *positive_null, float *negative_null, nifti_1_header hdr,
                    char *name) {
  float *positive = Zv_calloc_float(n);
  float *negative = Zv_calloc_float(n);
  fill_pvalue_maps(n, statistics, m, positive_null, negative_null, positive, negative);
  save_pvalue_map(hdr, n, positive, name, "");
  save_pvalue_map(hdr, n, negative, name, "_neg");
  free(positive);
  free(negative);
}
