// Clusters: threshold-free cluster enhancement and cluster extents of
// statistic maps packed under a mask.
//
// A packed grid lists the voxels of a map that take part (in storage order)
// with their positions in the grid padded by one voxel on every side. A
// workspace holds one cell per voxel of the padded grid, so that a voxel's
// neighbours are found at fixed steps from it, with no bounds test and no
// wrap from one row, slice or face to the next; the keys of cells outside the
// packed voxels always say that no voxel is there.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vovId_private.h"

struct Zv_packed_grid {
  int count;              // packed voxels
  int dims[3];            // grid sizes
  int64_t padded_voxels;  // (nx + 2) (ny + 2) (nz + 2)
  int *padded;            // per packed voxel: its index in the padded grid
  int offsets[26];        // padded-grid steps: 6 faces, then 12 edges, then 8 corners
  int backward[13];       // the steps to the 13 neighbours earlier in storage order
};

namespace {

// The union-find links of one voxel of the padded grid: its parent (a
// padded-grid index; a root holds minus one minus its slot among the roots)
// and a word that holds, until the voxel is added, which neighbours come
// before it, and at the end its TFCE.
struct Cell {
  int32_t parent;
  int32_t word;
};

// What a component's root carries.
struct Root {
  double top;  // the level at which its open segment began
  int size;    // its voxels
  int open;    // its open segment
};

}  // namespace

struct Zv_cluster_workspace {
  int count;
  int dims[3];
  uint32_t *keys;   // per padded-grid voxel: TFCE order or cluster class
  Cell *cells;      // per padded-grid voxel
  uint64_t *items;  // sort keys with their padded-grid index, and the sort's scratch
  uint64_t *scratch;
  double *level;     // per TFCE position: |z|^(H+1)
  Root *roots;       // per component
  int *segment_of;   // per TFCE position: the segment the voxel joined
  int *above;        // per segment: the segment that follows it, -1 for none
  double *integral;  // per segment: its piece of the integral, then the sum to the end
  double *power;     // size^E for sizes 0..count
  double power_exponent;
  bool power_ready;
};

namespace {

// The key of a cell with no voxel of the map: above every key of a value.
constexpr uint32_t kOutside = 0xFFFFFFFFu;

// The root of x's component (a padded-grid index), halving the path.
inline int find_root(Cell *cells, int x) {
  for (;;) {
    int up = cells[x].parent;
    if (up < 0) return x;
    int above = cells[up].parent;
    if (above < 0) return up;
    cells[x].parent = above;
    x = above;
  }
}

inline int root_slot(const Cell *cells, int root) { return -1 - cells[root].parent; }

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

  Zv_packed_grid *grid = static_cast<Zv_packed_grid *>(calloc(1, sizeof(Zv_packed_grid)));
  if (grid == nullptr) return nullptr;
  grid->count = count;
  grid->dims[0] = nx;
  grid->dims[1] = ny;
  grid->dims[2] = nz;
  grid->padded_voxels = static_cast<int64_t>(pxy) * (nz + 2);
  grid->padded = static_cast<int *>(malloc(sizeof(int) * (count > 0 ? count : 1)));
  if (grid->padded == nullptr) {
    Zv_packed_grid_free(grid);
    return nullptr;
  }
  for (int p = 0; p < count; p++) {
    int v = voxels[p];
    int i = v % nx, j = (v / nx) % ny, k = v / (nx * ny);
    grid->padded[p] = (i + 1) + px * (j + 1) + pxy * (k + 1);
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
  free(grid);
}

Zv_cluster_workspace *Zv_cluster_workspace_new(const Zv_packed_grid *grid) {
  if (grid == nullptr) return nullptr;
  Zv_cluster_workspace *work = static_cast<Zv_cluster_workspace *>(calloc(1, sizeof(Zv_cluster_workspace)));
  if (work == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(grid->count) + 1;
  work->count = grid->count;
  memcpy(work->dims, grid->dims, sizeof work->dims);
  work->keys = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * grid->padded_voxels));
  work->cells = static_cast<Cell *>(malloc(sizeof(Cell) * grid->padded_voxels));
  work->items = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * n));
  work->scratch = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * n));
  work->level = static_cast<double *>(malloc(sizeof(double) * n));
  work->roots = static_cast<Root *>(malloc(sizeof(Root) * n));
  work->segment_of = static_cast<int *>(malloc(sizeof(int) * n));
  work->above = static_cast<int *>(malloc(sizeof(int) * 2 * n));
  work->integral = static_cast<double *>(malloc(sizeof(double) * 2 * n));
  work->power = static_cast<double *>(malloc(sizeof(double) * n));
  if (!work->keys || !work->cells || !work->items || !work->scratch || !work->level || !work->roots ||
      !work->segment_of || !work->above || !work->integral || !work->power) {
    Zv_cluster_workspace_free(work);
    return nullptr;
  }
  for (int64_t g = 0; g < grid->padded_voxels; g++) work->keys[g] = kOutside;
  return work;
}

void Zv_cluster_workspace_free(Zv_cluster_workspace *work) {
  if (work == nullptr) return;
  free(work->keys);
  free(work->cells);
  free(work->items);
  free(work->scratch);
  free(work->level);
  free(work->roots);
  free(work->segment_of);
  free(work->above);
  free(work->integral);
  free(work->power);
  free(work);
}

namespace {

// A workspace serves every packed grid of its grid's sizes and count.
bool fits(const Zv_packed_grid *grid, const Zv_cluster_workspace *work) {
  return grid != nullptr && work != nullptr && work->count == grid->count &&
         memcmp(work->dims, grid->dims, sizeof work->dims) == 0;
}

}  // namespace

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
  if (!fits(grid, work) || (grid->count > 0 && z == nullptr) || !valid_options(o)) return -1.0f;
  const int n = grid->count;
  const int *padded = grid->padded;
  uint32_t *keys = work->keys;
  Cell *cells = work->cells;

  // Keys that order positive values first, by decreasing value, then negative
  // ones by decreasing magnitude: the value's bits with all but the sign
  // flipped. Equal keys keep storage order, so a voxel's neighbour comes
  // before it exactly when its key and index, as one 64-bit item, are smaller.
  int m = 0;
  for (int p = 0; p < n; p++) {
    const float v = z[p];
    const int g = padded[p];
    if (!std::isfinite(v) || v == 0.0f) {
      keys[g] = kOutside;
      continue;
    }
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    keys[g] = bits ^ 0x7FFFFFFFu;
    work->items[m++] = (static_cast<uint64_t>(bits ^ 0x7FFFFFFFu) << 32) | static_cast<uint32_t>(g);
  }
  // Which neighbours come before each voxel, as the bits of a mask kept in
  // the voxel's cell until it is added: one pass in storage order, where the
  // neighbourhoods follow one another in memory.
  const int *offsets = grid->offsets;
  const int neighbours = o.connectivity;
  // A neighbour at a step back in storage order comes before on equal keys.
  uint32_t ties[26];
  for (int t = 0; t < neighbours; t++) ties[t] = offsets[t] < 0;
  for (int p = 0; p < n; p++) {
    const int g = padded[p];
    const uint32_t key = keys[g];
    if (key == kOutside) continue;
    uint32_t before = 0;
    for (int t = 0; t < neighbours; t++) {
      const uint32_t k = keys[g + offsets[t]];
      before |= static_cast<uint32_t>(((k ^ key) < 0x80000000u) & (k < key + ties[t])) << t;
    }
    cells[g].word = static_cast<int32_t>(before);
  }
  radix_sort(&work->items, &work->scratch, m);
  const uint64_t *items = work->items;

  const LevelPower level_power(o.H + 1.0);
  double *level = work->level;
  for (int i = 0; i < m; i++) {
    uint32_t bits = (static_cast<uint32_t>(items[i] >> 32) ^ 0x7FFFFFFFu) & 0x7FFFFFFFu;
    float magnitude;
    memcpy(&magnitude, &bits, sizeof magnitude);
    level[i] = level_power(static_cast<double>(magnitude));
  }
  // Extents to the power E: square roots for the usual E = 1/2, else a table.
  const bool root_of_extent = o.E == 0.5;
  if (!root_of_extent && (!work->power_ready || work->power_exponent != o.E)) {
    for (int s = 0; s <= n; s++) work->power[s] = std::pow(static_cast<double>(s), o.E);
    work->power_exponent = o.E;
    work->power_ready = true;
  }

  Root *roots = work->roots;
  int *above = work->above;
  double *integral = work->integral;
  const double *power = work->power;
  auto extent_power = [&](int size) { return root_of_extent ? std::sqrt(static_cast<double>(size)) : power[size]; };
  int *joined_segment = work->segment_of;
  // Ends root r's open segment at L (when it began above L) and opens the next.
  int segments = 0;
  auto renew = [&](Root &r, double L) {
    if (r.top == L) return;
    integral[r.open] = extent_power(r.size) * (r.top - L);
    above[r.open] = segments;
    integral[segments] = 0.0;
    r.open = segments++;
    r.top = L;
  };
  int roots_used = 0;
  // In the order of values the voxels lie anywhere in the grid: each one's
  // cell is fetched well ahead, and its earlier neighbours' cells a little
  // later, while other voxels are worked on.
  constexpr int kAhead = 8;
  for (int i = 0; i < m; i++) {
    if (i + 2 * kAhead < m) __builtin_prefetch(cells + static_cast<uint32_t>(items[i + 2 * kAhead]), 1);
    if (i + kAhead < m) {
      const Cell *ahead = cells + static_cast<uint32_t>(items[i + kAhead]);
      for (uint32_t before = static_cast<uint32_t>(ahead->word); before != 0; before &= before - 1)
        __builtin_prefetch(ahead + offsets[__builtin_ctz(before)], 1);
    }
    const int g = static_cast<int>(static_cast<uint32_t>(items[i]));
    const double L = level[i];
    int joined = -1;
    for (uint32_t before = static_cast<uint32_t>(cells[g].word); before != 0; before &= before - 1) {
      int r = find_root(cells, g + offsets[__builtin_ctz(before)]);
      if (r == joined) continue;
      if (joined < 0) {
        // The component grows at L: a new segment unless one began at L.
        Root &root = roots[root_slot(cells, r)];
        renew(root, L);
        root.size++;
        cells[g].parent = r;
        joined_segment[i] = root.open;
        joined = r;
      } else {
        // Two components merge at L (the voxel's own has a segment from L):
        // the smaller one's segment ends here and is followed by the other's.
        Root &a = roots[root_slot(cells, r)], &b = roots[root_slot(cells, joined)];
        const bool keep_r = a.size > b.size;
        Root &keep = keep_r ? a : b, &gone = keep_r ? b : a;
        renew(keep, L);
        if (gone.top != L) {
          integral[gone.open] = extent_power(gone.size) * (gone.top - L);
          above[gone.open] = keep.open;
        } else {
          // Both segments began at L and hold nothing yet: the later one goes
          // on, so that every segment's follower is made after it.
          int earlier = gone.open < keep.open ? gone.open : keep.open;
          int later = gone.open < keep.open ? keep.open : gone.open;
          above[earlier] = later;
          keep.open = later;
        }
        keep.size += gone.size;
        gone.open = -1;
        const int kept = keep_r ? r : joined, lost = keep_r ? joined : r;
        cells[lost].parent = kept;
        joined = kept;
      }
    }
    if (joined < 0) {
      integral[segments] = 0.0;
      roots[roots_used] = Root{L, 1, segments};
      cells[g].parent = -1 - roots_used++;
      joined_segment[i] = segments++;
    }
  }

  // The open segments run down to 0; then the sums from each segment to the
  // last, from the last segments made back to the first.
  for (int r = 0; r < roots_used; r++)
    if (roots[r].open >= 0) {
      integral[roots[r].open] = extent_power(roots[r].size) * roots[r].top;
      above[roots[r].open] = -1;
    }
  for (int k = segments - 1; k >= 0; k--)
    if (above[k] >= 0) integral[k] += integral[above[k]];

  // Each voxel's value, in the order of addition, where the segments joined
  // follow one another; then in storage order, every key left as it was found.
  const double scale = 1.0 / (o.H + 1.0);
  float largest = 0.0f;
  for (int i = 0; i < m; i++) {
    const float value = static_cast<float>(integral[joined_segment[i]] * scale);
    if (value > largest) largest = value;
    if (tfce != nullptr) memcpy(&cells[static_cast<uint32_t>(items[i])].word, &value, sizeof value);
  }
  for (int p = 0; p < n; p++) {
    const int g = padded[p];
    if (tfce != nullptr) {
      float value = 0.0f;
      if (keys[g] != kOutside) {
        memcpy(&value, &cells[g].word, sizeof value);
        if (keys[g] & 0x80000000u) value = -value;
      }
      tfce[p] = value;
    }
    keys[g] = kOutside;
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
// the same class. Sizes are kept at the roots.
int Zv_cluster_extents_packed(const Zv_packed_grid *grid, Zv_cluster_workspace *work, const float *z, float threshold,
                              int *sizes) {
  if (!fits(grid, work) || (grid->count > 0 && z == nullptr) || !(threshold > 0.0f)) return -1;
  const int n = grid->count;
  const int *padded = grid->padded, *backward = grid->backward;
  uint32_t *keys = work->keys;
  Cell *cells = work->cells;
  Root *roots = work->roots;
  const float low = -threshold;
  int roots_used = 0;
  for (int p = 0; p < n; p++) {
    const float v = z[p];
    const int g = padded[p];
    const uint32_t c = v >= threshold ? 1 : (v <= low ? 2 : kOutside);
    keys[g] = c;
    if (c == kOutside) continue;
    int joined = -1;
    for (int t = 0; t < 13; t++) {
      const int q = g + backward[t];
      if (keys[q] != c) continue;
      int r = find_root(cells, q);
      if (r == joined) continue;
      if (joined < 0) {
        joined = r;
      } else {
        Root &a = roots[root_slot(cells, r)], &b = roots[root_slot(cells, joined)];
        const bool keep_r = a.size > b.size;
        (keep_r ? a : b).size += (keep_r ? b : a).size;
        const int kept = keep_r ? r : joined, lost = keep_r ? joined : r;
        cells[lost].parent = kept;
        joined = kept;
      }
    }
    if (joined < 0) {
      roots[roots_used] = Root{0.0, 1, 0};
      cells[g].parent = -1 - roots_used++;
    } else {
      roots[root_slot(cells, joined)].size++;
      cells[g].parent = joined;
    }
  }
  // An absorbed component's size went into a larger one's.
  int largest = 0;
  for (int r = 0; r < roots_used; r++)
    if (roots[r].size > largest) largest = roots[r].size;
  // Sizes in storage order; every key is left as it was found.
  if (sizes != nullptr)
    for (int p = 0; p < n; p++) {
      const int g = padded[p];
      sizes[p] = keys[g] != kOutside ? roots[root_slot(cells, find_root(cells, g))].size : 0;
    }
  for (int p = 0; p < n; p++) keys[padded[p]] = kOutside;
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
