// Clusters: threshold-free cluster enhancement and cluster extents of
// statistic maps packed under a mask.
//
// A packed grid lists the voxels of a map that take part (in storage order)
// and finds their neighbours through a copy of the grid padded by one voxel on
// every side, holding each voxel's packed index: neighbour lookups need no
// bounds test and never wrap from one row, slice or face to the next.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vovId_private.h"

struct Zv_packed_grid {
  int count;         // packed voxels
  int grid_voxels;   // nx * ny * nz
  int *padded;       // per packed voxel: its index in the padded grid
  int *packed_of;    // per padded-grid voxel: its packed index, count when not packed
  int offsets[26];   // padded-grid steps: 6 faces, then 12 edges, then 8 corners
  int backward[13];  // the steps to the 13 neighbours earlier in storage order
};

struct Zv_cluster_workspace {
  int count;
  uint64_t *items;  // sort keys with their packed index, and the sort's scratch
  uint64_t *scratch;
  int *rank;         // per packed voxel (+ one absent voxel): TFCE order, or class
  int *parent;       // union-find forest
  int *size;         // voxels under each root
  int *first;        // per TFCE position: the segment the voxel joined
  int *open;         // per root: its open segment
  double *top;       // per root: the level at which its open segment began
  double *level;     // per TFCE position: |z|^(H+1)
  int *above;        // per segment: the segment that follows it, -1 for none
  double *integral;  // per segment: its piece of the integral, then the sum to the end
  double *power;     // size^E for sizes 0..count
  double power_exponent;
  bool power_ready;
};

namespace {

constexpr int kAbsent = INT32_MAX;

// Path halving.
inline int find_root(int *parent, int x) {
  for (;;) {
    int up = parent[x];
    if (up == x) return x;
    int above = parent[up];
    parent[x] = above;
    x = above;
  }
}

// Stable least-significant-digit radix sort of items by their upper 32 bits,
// in three passes of 11, 11 and 10 bits; passes whose digit is the same for
// every item are skipped. The sorted items end in *items.
void radix_sort(uint64_t **items, uint64_t **scratch, int n) {
  static constexpr int kShift[3] = {32, 43, 54};
  static constexpr int kBuckets = 2048;
  int count[3][kBuckets];
  memset(count, 0, sizeof count);
  uint64_t *in = *items;
  for (int i = 0; i < n; i++)
    for (int d = 0; d < 3; d++) count[d][(in[i] >> kShift[d]) & (kBuckets - 1)]++;
  for (int d = 0; d < 3; d++) {
    int *c = count[d];
    bool single = false;
    for (int b = 0; b < kBuckets; b++)
      if (c[b] != 0) {
        single = c[b] == n;
        break;
      }
    if (single) continue;
    int start = 0;
    for (int b = 0; b < kBuckets; b++) {
      int here = c[b];
      c[b] = start;
      start += here;
    }
    uint64_t *out = *scratch;
    in = *items;
    for (int i = 0; i < n; i++) out[c[(in[i] >> kShift[d]) & (kBuckets - 1)]++] = in[i];
    *scratch = in;
    *items = out;
  }
}

// x^k for the exponent k = H + 1: repeated products when k is a whole number
// up to 16, std::pow otherwise.
struct LevelPower {
  double k;
  int whole;
  explicit LevelPower(double exponent) : k(exponent), whole(0) {
    if (exponent >= 1 && exponent <= 16 && exponent == static_cast<int>(exponent)) whole = static_cast<int>(exponent);
  }
  double operator()(double x) const {
    if (whole == 0) return std::pow(x, k);
    double r = x;
    for (int t = 1; t < whole; t++) r *= x;
    return r;
  }
};

bool valid_options(const Zv_tfce_options &o) {
  return std::isfinite(o.E) && o.E >= 0 && std::isfinite(o.H) && o.H > -1 &&
         (o.connectivity == 6 || o.connectivity == 18 || o.connectivity == 26);
}

bool grid_sizes(const short *imgdim, int *nx, int *ny, int *nz) {
  if (imgdim == nullptr || imgdim[0] < 1 || imgdim[1] < 1 || imgdim[2] < 1) return false;
  *nx = imgdim[0];
  *ny = imgdim[1];
  *nz = imgdim[2];
  // The padded grid's indexes fit in an int (and so do the grid's).
  return static_cast<int64_t>(*nx + 2) * (*ny + 2) * (*nz + 2) <= INT32_MAX;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed grids and workspaces
// ---------------------------------------------------------------------------

Zv_packed_grid *Zv_packed_grid_new(const short *imgdim, int count, const int *voxels) {
  int nx, ny, nz;
  if (!grid_sizes(imgdim, &nx, &ny, &nz) || count < 0 || (count > 0 && voxels == nullptr)) return nullptr;
  const int grid_voxels = nx * ny * nz;
  for (int p = 0; p < count; p++)
    if (voxels[p] < 0 || voxels[p] >= grid_voxels || (p > 0 && voxels[p] <= voxels[p - 1])) return nullptr;
  const int px = nx + 2, pxy = (nx + 2) * (ny + 2);
  const int64_t padded_voxels = static_cast<int64_t>(pxy) * (nz + 2);

  Zv_packed_grid *grid = static_cast<Zv_packed_grid *>(calloc(1, sizeof(Zv_packed_grid)));
  if (grid == nullptr) return nullptr;
  grid->count = count;
  grid->grid_voxels = grid_voxels;
  grid->padded = static_cast<int *>(malloc(sizeof(int) * (count > 0 ? count : 1)));
  grid->packed_of = static_cast<int *>(malloc(sizeof(int) * padded_voxels));
  if (grid->padded == nullptr || grid->packed_of == nullptr) {
    Zv_packed_grid_free(grid);
    return nullptr;
  }
  for (int64_t g = 0; g < padded_voxels; g++) grid->packed_of[g] = count;
  for (int p = 0; p < count; p++) {
    int v = voxels[p];
    int i = v % nx, j = (v / nx) % ny, k = v / (nx * ny);
    int g = (i + 1) + px * (j + 1) + pxy * (k + 1);
    grid->padded[p] = g;
    grid->packed_of[g] = p;
  }
  // Neighbours by the number of axes they step along: faces, edges, corners.
  int filled = 0, back = 0;
  for (int axes = 1; axes <= 3; axes++)
    for (int dz = -1; dz <= 1; dz++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          if ((dx != 0) + (dy != 0) + (dz != 0) != axes) continue;
          int step = dx + px * dy + pxy * dz;
          grid->offsets[filled++] = step;
          if (step < 0) grid->backward[back++] = step;
        }
  return grid;
}

Zv_packed_grid *Zv_packed_grid_from_mask(const short *imgdim, const float *mask) {
  int nx, ny, nz;
  if (!grid_sizes(imgdim, &nx, &ny, &nz) || mask == nullptr) return nullptr;
  const int n = nx * ny * nz;
  int count = 0;
  for (int v = 0; v < n; v++) count += innerZv_in_mask(mask[v]);
  int *voxels = static_cast<int *>(malloc(sizeof(int) * (count > 0 ? count : 1)));
  if (voxels == nullptr) return nullptr;
  int p = 0;
  for (int v = 0; v < n; v++)
    if (innerZv_in_mask(mask[v])) voxels[p++] = v;
  Zv_packed_grid *grid = Zv_packed_grid_new(imgdim, count, voxels);
  free(voxels);
  return grid;
}

int Zv_packed_grid_count(const Zv_packed_grid *grid) { return grid == nullptr ? -1 : grid->count; }

void Zv_packed_grid_free(Zv_packed_grid *grid) {
  if (grid == nullptr) return;
  free(grid->padded);
  free(grid->packed_of);
  free(grid);
}

Zv_cluster_workspace *Zv_cluster_workspace_new(const Zv_packed_grid *grid) {
  if (grid == nullptr) return nullptr;
  Zv_cluster_workspace *work = static_cast<Zv_cluster_workspace *>(calloc(1, sizeof(Zv_cluster_workspace)));
  if (work == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(grid->count) + 1;
  work->count = grid->count;
  work->items = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * n));
  work->scratch = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * n));
  work->rank = static_cast<int *>(malloc(sizeof(int) * n));
  work->parent = static_cast<int *>(malloc(sizeof(int) * n));
  work->size = static_cast<int *>(malloc(sizeof(int) * n));
  work->first = static_cast<int *>(malloc(sizeof(int) * n));
  work->open = static_cast<int *>(malloc(sizeof(int) * n));
  work->top = static_cast<double *>(malloc(sizeof(double) * n));
  work->level = static_cast<double *>(malloc(sizeof(double) * n));
  work->above = static_cast<int *>(malloc(sizeof(int) * 2 * n));
  work->integral = static_cast<double *>(malloc(sizeof(double) * 2 * n));
  work->power = static_cast<double *>(malloc(sizeof(double) * n));
  if (!work->items || !work->scratch || !work->rank || !work->parent || !work->size || !work->first || !work->open ||
      !work->top || !work->level || !work->above || !work->integral || !work->power) {
    Zv_cluster_workspace_free(work);
    return nullptr;
  }
  return work;
}

void Zv_cluster_workspace_free(Zv_cluster_workspace *work) {
  if (work == nullptr) return;
  free(work->items);
  free(work->scratch);
  free(work->rank);
  free(work->parent);
  free(work->size);
  free(work->first);
  free(work->open);
  free(work->top);
  free(work->level);
  free(work->above);
  free(work->integral);
  free(work->power);
  free(work);
}

// ---------------------------------------------------------------------------
// Threshold-free cluster enhancement
// ---------------------------------------------------------------------------

// TFCE(v) = integral over 0 < h <= z_v of e(h)^E h^H dh, with e(h) the size of
// v's component in {z >= h}. e(h) is constant between consecutive distinct
// values of the map, so the integral is a sum of pieces
// e^E (b^(H+1) - a^(H+1)) / (H + 1).
//
// The voxels are added in decreasing order of |z|, positive voxels first, then
// negative ones, each sign its own forest of components (a voxel joins only
// neighbours of its own sign already added). A component's size changes only
// when a voxel is added at some level L. Each component has an open segment:
// the stretch of levels since its last change, over which its size has not
// changed. When the component changes at a level below the segment's start,
// the segment is closed with its piece of the integral and followed by a new
// one starting at L; when two components merge, the segment of the one that
// is absorbed is closed and followed by the survivor's. A voxel added at L
// joins its component's open segment, so its TFCE is the sum of the pieces of
// that segment and of every segment that follows it: positive terms only,
// added up in one pass from the last segments back to the first (each
// segment's follower is made after it). 1 / (H + 1) is applied at the end.
float Zv_tfce_packed(const Zv_packed_grid *grid, Zv_cluster_workspace *work, const float *z, float *tfce,
                     const Zv_tfce_options *options) {
  const Zv_tfce_options o = options != nullptr ? *options : Zv_tfce_options{};
  if (grid == nullptr || work == nullptr || work->count != grid->count || (grid->count > 0 && z == nullptr) ||
      !valid_options(o))
    return -1.0f;
  const int n = grid->count;
  int *rank = work->rank;
  uint64_t *items = work->items;

  // Keys that sort positive values first, by decreasing value, then negative
  // ones by decreasing magnitude: the value's bits with all but the sign flipped.
  int m = 0, positives = 0;
  for (int p = 0; p < n; p++) {
    float v = z[p];
    rank[p] = kAbsent;
    if (tfce != nullptr) tfce[p] = 0.0f;
    if (!std::isfinite(v) || v == 0.0f) continue;
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    items[m++] = (static_cast<uint64_t>(bits ^ 0x7FFFFFFFu) << 32) | static_cast<uint32_t>(p);
    positives += v > 0.0f;
  }
  rank[n] = kAbsent;
  radix_sort(&work->items, &work->scratch, m);
  items = work->items;

  const LevelPower level_power(o.H + 1.0);
  double *level = work->level;
  for (int i = 0; i < m; i++) {
    int p = static_cast<int>(static_cast<uint32_t>(items[i]));
    rank[p] = i;
    level[i] = level_power(std::fabs(static_cast<double>(z[p])));
  }
  if (!work->power_ready || work->power_exponent != o.E) {
    for (int s = 0; s <= n; s++)
      work->power[s] = o.E == 0.5 ? std::sqrt(static_cast<double>(s)) : std::pow(static_cast<double>(s), o.E);
    work->power_exponent = o.E;
    work->power_ready = true;
  }

  int *parent = work->parent, *size = work->size, *first = work->first, *open = work->open, *above = work->above;
  double *top = work->top, *integral = work->integral;
  const double *power = work->power;
  const int *padded = grid->padded, *packed_of = grid->packed_of, *offsets = grid->offsets;
  const int neighbours = o.connectivity;
  int segments = 0;
  for (int i = 0; i < m; i++) {
    // Neighbours of this voxel's sign added before it have ranks in [base, i).
    const int base = i < positives ? 0 : positives;
    const unsigned before = static_cast<unsigned>(i - base);
    const int g = padded[static_cast<uint32_t>(items[i])];
    const double L = level[i];
    int joined = -1;
    for (int t = 0; t < neighbours; t++) {
      int r = rank[packed_of[g + offsets[t]]];
      if (static_cast<unsigned>(r - base) >= before) continue;
      r = find_root(parent, r);
      if (r == joined) continue;
      if (joined < 0) {
        // The component grows at L: a new segment unless one began at L.
        if (top[r] != L) {
          integral[open[r]] = power[size[r]] * (top[r] - L);
          above[open[r]] = segments;
          integral[segments] = 0.0;
          open[r] = segments++;
          top[r] = L;
        }
        parent[i] = r;
        size[r]++;
        first[i] = open[r];
        joined = r;
      } else {
        // Two components merge at L (the voxel's own has a segment from L):
        // the smaller one's segment ends here and is followed by the other's.
        int keep = size[r] > size[joined] ? r : joined, gone = keep == r ? joined : r;
        if (top[keep] != L) {
          integral[open[keep]] = power[size[keep]] * (top[keep] - L);
          above[open[keep]] = segments;
          integral[segments] = 0.0;
          open[keep] = segments++;
          top[keep] = L;
        }
        if (top[gone] != L) {
          integral[open[gone]] = power[size[gone]] * (top[gone] - L);
          above[open[gone]] = open[keep];
        } else {
          // Both segments began at L and hold nothing yet: the later one goes
          // on, so that every segment's follower is made after it.
          int earlier = open[gone] < open[keep] ? open[gone] : open[keep];
          int later = open[gone] < open[keep] ? open[keep] : open[gone];
          above[earlier] = later;
          open[keep] = later;
        }
        parent[gone] = keep;
        size[keep] += size[gone];
        joined = keep;
      }
    }
    if (joined < 0) {
      parent[i] = i;
      size[i] = 1;
      top[i] = L;
      integral[segments] = 0.0;
      first[i] = open[i] = segments++;
    }
  }

  // The open segments run down to 0; then the sums from each segment to the
  // last, from the last segments made back to the first.
  for (int i = 0; i < m; i++)
    if (parent[i] == i) {
      integral[open[i]] = power[size[i]] * top[i];
      above[open[i]] = -1;
    }
  for (int k = segments - 1; k >= 0; k--)
    if (above[k] >= 0) integral[k] += integral[above[k]];
  const double scale = 1.0 / (o.H + 1.0);
  float largest = 0.0f;
  for (int i = 0; i < m; i++) {
    float value = static_cast<float>(integral[first[i]] * scale);
    if (value > largest) largest = value;
    if (tfce != nullptr) {
      int p = static_cast<int>(static_cast<uint32_t>(items[i]));
      tfce[p] = i < positives ? value : -value;
    }
  }
  return largest;
}

float Zv_tfce(int n, const float *z, float *tfce, const short *imgdim, const Zv_tfce_options *options) {
  int nx, ny, nz;
  const Zv_tfce_options o = options != nullptr ? *options : Zv_tfce_options{};
  if (!grid_sizes(imgdim, &nx, &ny, &nz) || n != nx * ny * nz || z == nullptr || !valid_options(o)) return -1.0f;
  // Only voxels of finite non-zero value take part.
  int count = 0;
  for (int v = 0; v < n; v++) count += std::isfinite(z[v]) && z[v] != 0.0f;
  const size_t room = count > 0 ? count : 1;
  int *voxels = static_cast<int *>(malloc(sizeof(int) * room));
  float *packed = static_cast<float *>(malloc(sizeof(float) * room));
  float *packed_tfce = static_cast<float *>(malloc(sizeof(float) * room));
  Zv_packed_grid *grid = nullptr;
  Zv_cluster_workspace *work = nullptr;
  float largest = -1.0f;
  if (voxels != nullptr && packed != nullptr && packed_tfce != nullptr) {
    int p = 0;
    for (int v = 0; v < n; v++)
      if (std::isfinite(z[v]) && z[v] != 0.0f) {
        voxels[p] = v;
        packed[p++] = z[v];
      }
    grid = Zv_packed_grid_new(imgdim, count, voxels);
    work = Zv_cluster_workspace_new(grid);
    if (work != nullptr) largest = Zv_tfce_packed(grid, work, packed, packed_tfce, &o);
  }
  if (largest >= 0.0f && tfce != nullptr) {
    for (int v = 0; v < n; v++) tfce[v] = 0.0f;
    for (int p = 0; p < count; p++) tfce[voxels[p]] = packed_tfce[p];
  }
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
  free(voxels);
  free(packed);
  free(packed_tfce);
  return largest;
}

// ---------------------------------------------------------------------------
// Cluster extents
// ---------------------------------------------------------------------------

// One pass in storage order: a voxel of a class (1: z >= threshold,
// 2: z <= -threshold) joins the components of its 13 earlier neighbours of
// the same class; the older root stays root. Sizes are kept at the roots.
int Zv_cluster_extents_packed(const Zv_packed_grid *grid, Zv_cluster_workspace *work, const float *z, float threshold,
                              int *sizes) {
  if (grid == nullptr || work == nullptr || work->count != grid->count || (grid->count > 0 && z == nullptr) ||
      !(threshold > 0.0f))
    return -1;
  const int n = grid->count;
  int *cls = work->rank, *parent = work->parent, *size = work->size;
  const int *padded = grid->padded, *packed_of = grid->packed_of, *backward = grid->backward;
  const float low = -threshold;
  cls[n] = 0;
  for (int p = 0; p < n; p++) {
    const float v = z[p];
    const int c = v >= threshold ? 1 : (v <= low ? 2 : 0);
    cls[p] = c;
    if (c == 0) continue;
    const int g = padded[p];
    int joined = -1;
    for (int t = 0; t < 13; t++) {
      int q = packed_of[g + backward[t]];
      if (cls[q] != c) continue;
      int r = find_root(parent, q);
      if (r == joined) continue;
      if (joined < 0) {
        joined = r;
      } else {
        int older = r < joined ? r : joined, younger = r < joined ? joined : r;
        parent[younger] = older;
        size[older] += size[younger];
        joined = older;
      }
    }
    if (joined < 0) {
      parent[p] = p;
      size[p] = 1;
    } else {
      parent[p] = joined;
      size[joined]++;
    }
  }
  int largest = 0;
  for (int p = 0; p < n; p++)
    if (cls[p] != 0 && parent[p] == p && size[p] > largest) largest = size[p];
  if (sizes != nullptr)
    for (int p = 0; p < n; p++) sizes[p] = cls[p] != 0 ? size[find_root(parent, p)] : 0;
  return largest;
}

int Zv_cluster_extents(int n, const float *z, float threshold, int *sizes, const short *imgdim) {
  int nx, ny, nz;
  if (!grid_sizes(imgdim, &nx, &ny, &nz) || n != nx * ny * nz || z == nullptr || !(threshold > 0.0f)) return -1;
  int count = 0;
  for (int v = 0; v < n; v++) count += z[v] >= threshold || z[v] <= -threshold;
  const size_t room = count > 0 ? count : 1;
  int *voxels = static_cast<int *>(malloc(sizeof(int) * room));
  float *packed = static_cast<float *>(malloc(sizeof(float) * room));
  int *packed_sizes = static_cast<int *>(malloc(sizeof(int) * room));
  Zv_packed_grid *grid = nullptr;
  Zv_cluster_workspace *work = nullptr;
  int largest = -1;
  if (voxels != nullptr && packed != nullptr && packed_sizes != nullptr) {
    int p = 0;
    for (int v = 0; v < n; v++)
      if (z[v] >= threshold || z[v] <= -threshold) {
        voxels[p] = v;
        packed[p++] = z[v];
      }
    grid = Zv_packed_grid_new(imgdim, count, voxels);
    work = Zv_cluster_workspace_new(grid);
    if (work != nullptr) largest = Zv_cluster_extents_packed(grid, work, packed, threshold, packed_sizes);
  }
  if (largest >= 0 && sizes != nullptr) {
    for (int v = 0; v < n; v++) sizes[v] = 0;
    for (int p = 0; p < count; p++) sizes[voxels[p]] = packed_sizes[p];
  }
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
  free(voxels);
  free(packed);
  free(packed_sizes);
  return largest;
}
