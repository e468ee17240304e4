// Clusters: neighbourhood offsets, connected components and local peaks.
#include "vovId_private.h"

#include <utility>

// ---------------------------------------------------------------------------
// Neighbourhood offsets
// ---------------------------------------------------------------------------

void Zv_set_img_neighbours(int *offsets, short *imgdim) {
  const int nx = imgdim[0];
  const int nxy = imgdim[0] * imgdim[1];
  // The 13 neighbours of the 3 x 3 x 3 block with a smaller linear index;
  // their negations reach the other 13.
  offsets[0] = -1;
  offsets[1] = 1 - nx;
  offsets[2] = -nx;
  offsets[3] = -nx - 1;
  offsets[4] = nx - nxy + 1;
  offsets[5] = nx - nxy;
  offsets[6] = nx - nxy - 1;
  offsets[7] = 1 - nxy;
  offsets[8] = -nxy;
  offsets[9] = -nxy - 1;
  offsets[10] = -nxy - nx + 1;
  offsets[11] = -nxy - nx;
  offsets[12] = -nxy - nx - 1;
}

// ---------------------------------------------------------------------------
// Connected components
// ---------------------------------------------------------------------------

// The labelling gives exactly what one pass of merge-by-relabelling gives:
// voxels are visited in storage order, the first labelled backward neighbour
// names the surviving label, and every other labelled neighbour is merged
// into it, sizes and sums added in that order. Instead of relabelling every
// earlier voxel on each merge, provisional labels form a forest in which an
// absorbed label points to the label it was merged into; a voxel's current
// label is the root of the label it was given. Sizes and sums are kept per
// provisional label in the caller's arrays exactly as the relabelling keeps
// them, so the sort that numbers the clusters sees the same input.
namespace {

// Current label of provisional label `label`, halving the path on the way.
inline int component_root(int *parent, int label) {
  for (;;) {
    int up = parent[label];
    if (up == label) return label;
    int above = parent[up];
    if (above == up) return up;
    parent[label] = above;
    label = above;
  }
}

struct ComponentScan {
  const float *values;
  int *provisional;  // per voxel: the label it was given, 0 when not positive
  int *parent;       // per provisional label: the label it was merged into
  int *sizes;
  float *sums;
  const int *offsets;  // backward offsets in table order
  int offset_count;
  // The offsets still to look at when the previous voxel is labelled: -1
  // first, then those whose neighbour is not also a backward neighbour of
  // the previous voxel (offset o with o + 1 not among the offsets). The
  // others were merged with the previous voxel when it was visited, so they
  // already carry its current label and their merges would do nothing.
  const int *after_labelled;
  int after_labelled_count;
  int labels_used = 0;

  // Visits voxels [from, to); with `checked`, neighbours before the start of
  // the array are absent.
  template <bool checked>
  void visit(int from, int to) {
    for (int j = from; j < to; j++) {
      float v = values[j];
      if (!(v > 0.0f)) {
        provisional[j] = 0;
        continue;
      }
      // The neighbours' labels first, and which of them are labelled as the
      // bits of a mask, without branches; then the labelled ones in order.
      const bool follows = j > 0 && provisional[j - 1] != 0;
      const int *look = follows ? after_labelled : offsets;
      const int count = follows ? after_labelled_count : offset_count;
      int neighbour[13];
      unsigned labelled = 0;
      for (int t = 0; t < count; t++) {
        int k = j + look[t];
        neighbour[t] = (!checked || k >= 0) ? provisional[checked && k < 0 ? j : k] : 0;
        labelled |= static_cast<unsigned>(neighbour[t] != 0) << t;
      }
      int b = 0;
      // A neighbour given the same label as the previous labelled neighbour
      // has the same current label, which is b by now: nothing to do.
      int previous = 0;
      for (; labelled != 0; labelled &= labelled - 1) {
        int d = neighbour[__builtin_ctz(labelled)];
        if (d == previous) continue;
        previous = d;
        d = component_root(parent, d);
        if (b == 0) {
          b = d;
        } else if (d != b) {
          parent[d] = b;
          sizes[b - 1] += sizes[d - 1];
          sums[b - 1] += sums[d - 1];
          sizes[d - 1] = 0;
          sums[d - 1] = 0.0f;
        }
      }
      if (b == 0) {
        b = ++labels_used;
        parent[b] = b;
        sizes[b - 1] = 1;
        sums[b - 1] = v;
      } else {
        sizes[b - 1] += 1;
        sums[b - 1] += v;
      }
      provisional[j] = b;
    }
  }
};

}  // namespace

int Zv_connected_components_labeling(int n, int capacity, float *values, float *labels, int *sizes,
                                     float *sums, short *imgdim) {
  (void)capacity;
  if (n <= 0) return 0;
  int table[13];
  Zv_set_img_neighbours(table, imgdim);
  // Only neighbours earlier in storage order can carry a label when a voxel
  // is visited (the label array starts at zero); on degenerate grids some
  // table entries point at the voxel itself or forward, and they are skipped.
  int offsets[13];
  int offset_count = 0;
  int reach = 0;
  for (int t = 0; t < 13; t++) {
    if (table[t] >= 0) continue;
    offsets[offset_count++] = table[t];
    if (-table[t] > reach) reach = -table[t];
  }

  // A voxel opens a provisional cluster only when the voxel before it is
  // unlabelled (offset -1 is always scanned), so at most every other voxel
  // does: n / 2 + 1 labels at most.
  int *provisional = Zv_malloc_int(n);
  int *parent = Zv_malloc_int(n / 2 + 2);
  int after_labelled[13];
  int after_labelled_count = 0;
  for (int t = 0; t < offset_count; t++) {
    bool covered = false;
    for (int u = 0; u < offset_count; u++) covered |= offsets[u] == offsets[t] + 1;
    if (!covered) after_labelled[after_labelled_count++] = offsets[t];
  }
  ComponentScan scan{values, provisional, parent, sizes, sums, offsets, offset_count, after_labelled,
                     after_labelled_count};
  int split = reach < n ? reach : n;
  scan.visit<true>(0, split);
  scan.visit<false>(split, n);
  int L = scan.labels_used;
  if (L == 0) {
    Zv_free_ints(provisional, parent, static_cast<int *>(nullptr));
    return 0;
  }

  int *order = Zv_malloc_int(L);
  int *rank = Zv_malloc_int(L + 1);
  for (int i = 0; i < L; i++) order[i] = i;
  // Clusters numbered by decreasing sum; absorbed numbers (sum 0) sort last.
  innerZv_sort_float_desc_and_order_two_int(sums, sums + L - 1, sizes, sizes + L - 1, order, order + L - 1);
  for (int i = 0; i < L; i++) rank[order[i] + 1] = i + 1;
  // Final number of every provisional label (its root's rank), then one pass
  // over the volume. Voxels outside every cluster are written as 0.
  float *final_label = Zv_malloc_float(L + 1);
  final_label[0] = 0.0f;
  for (int l = 1; l <= L; l++) final_label[l] = static_cast<float>(rank[component_root(parent, l)]);
  for (int j = 0; j < n; j++) labels[j] = final_label[provisional[j]];
  free(final_label);
  Zv_free_ints(provisional, parent, order, rank, static_cast<int *>(nullptr));

  int K = L;
  while (K > 0 && sizes[K - 1] == 0) K--;
  return K;
}

// ---------------------------------------------------------------------------
// Local peaks
// ---------------------------------------------------------------------------

namespace {

// Whether no neighbour of voxel j is strictly greater than v, comparing in
// the order +o0, -o0, +o1, -o1, ...; with `checked`, neighbours outside the
// array are absent.
template <bool checked>
inline bool no_higher_neighbour(const float *map, int n, int j, float v, const int *offsets) {
  for (int t = 0; t < 13; t++) {
    int back = j + offsets[t];
    int ahead = j - offsets[t];
    if ((!checked || (back >= 0 && back < n)) && map[back] > v) return false;
    if ((!checked || (ahead >= 0 && ahead < n)) && map[ahead] > v) return false;
  }
  return true;
}

// The peak test of one voxel against its 26 neighbours in the whole map.
class PeakTest {
 public:
  PeakTest(int n, const float *map, short *imgdim) : n_(n), map_(map) {
    Zv_set_img_neighbours(offsets_, imgdim);
    for (int t = 0; t < 13; t++) {
      int a = offsets_[t] < 0 ? -offsets_[t] : offsets_[t];
      if (a > reach_) reach_ = a;
    }
  }
  // Stores voxel j in the next entry when it is a peak.
  void visit(int j, int *peak_indexes, float *peak_values, int &P) const {
    float v = map_[j];
    // A NaN value cannot be ranked: such a voxel is never a peak.
    if (v != v) return;
    bool inside = j >= reach_ && j < n_ - reach_;
    bool peak = inside ? no_higher_neighbour<false>(map_, n_, j, v, offsets_)
                       : no_higher_neighbour<true>(map_, n_, j, v, offsets_);
    if (!peak) return;
    peak_indexes[P] = j;
    peak_values[P] = v;
    P++;
  }

 private:
  int n_;
  const float *map_;
  int offsets_[13];
  int reach_ = 0;
};

// Peaks found in storage order, highest first.
int sort_peaks(int *peak_indexes, float *peak_values, int P) {
  if (P > 1)
    innerZv_sort_float_desc_and_order_one_int(peak_values, peak_values + P - 1, peak_indexes,
                                              peak_indexes + P - 1);
  return P;
}

}  // namespace

int Zv_threshold_find_local_peaks(int *peak_indexes, float *peak_values, int n, float *mask, float *map,
                                  int selecting, short *imgdim) {
  if (n <= 0) return 0;
  const PeakTest test(n, map, imgdim);
  const float wanted = static_cast<float>(selecting);
  int P = 0;
  for (int j = innerZv_next_equal(mask, 0, n, wanted); j < n; j = innerZv_next_equal(mask, j + 1, n, wanted))
    test.visit(j, peak_indexes, peak_values, P);
  return sort_peaks(peak_indexes, peak_values, P);
}

int innerZv_local_peaks_among(int *peak_indexes, float *peak_values, const int *voxels, int count, int n,
                              const float *map, short *imgdim) {
  if (n <= 0) return 0;
  const PeakTest test(n, map, imgdim);
  int P = 0;
  for (int i = 0; i < count; i++) test.visit(voxels[i], peak_indexes, peak_values, P);
  return sort_peaks(peak_indexes, peak_values, P);
}
