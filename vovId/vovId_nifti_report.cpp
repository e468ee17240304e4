// Reports: atlas labels and the HTML cluster report.
#include "vovId_private.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Atlas labels
// ---------------------------------------------------------------------------

namespace {

// Region names by atlas code; code 0 is undefined.
const char *const Zvs_region_names[180] = {
    "(undefined)",
    "Left precentral gyrus",
    "Right precentral gyrus",
    "Left superior frontal gyrus, dorsolateral",
    "Right superior frontal gyrus, dorsolateral",
    "Left superior frontal gyrus, orbital part",
    "Right superior frontal gyrus, orbital part",
    "Left middle frontal gyrus",
    "Right middle frontal gyrus",
    "Left middle frontal gyrus, orbital part",
    "Right middle frontal gyrus, orbital part",
    "Left inferior frontal gyrus, opercular part",
    "Right inferior frontal gyrus, opercular part",
    "Left inferior frontal gyrus, triangular part",
    "Right inferior frontal gyrus, triangular part",
    "Left inferior frontal gyrus, orbital part",
    "Right inferior frontal gyrus, orbital part",
    "Left rolandic operculum",
    "Right rolandic operculum",
    "Left supplementary motor area",
    "Right supplementary motor area",
    "Left olfactory cortex",
    "Right olfactory cortex",
    "Left superior frontal gyrus, medial",
    "Right superior frontal gyrus, medial",
    "Left superior frontal gyrus, medial orbital",
    "Right superior frontal gyrus, medial orbital",
    "Left gyrus rectus",
    "Right gyrus rectus",
    "Left insula",
    "Right insula",
    "Left anterior cingulate / paracingulate gyri",
    "Right anterior cingulate / paracingulate gyri",
    "Left median cingulate / paracingulate gyri",
    "Right median cingulate / paracingulate gyri",
    "Left posterior cingulate gyrus",
    "Right posterior cingulate gyrus",
    "Left hippocampus",
    "Right hippocampus",
    "Left parahippocampal gyrus",
    "Right parahippocampal gyrus",
    "Left amygdala",
    "Right amygdala",
    "Left calcarine fissure / surrounding cortex",
    "Right calcarine fissure / surrounding cortex",
    "Left cuneus cortex",
    "Right cuneus cortex",
    "Left lingual gyrus",
    "Right lingual gyrus",
    "Left superior occipital gyrus",
    "Right superior occipital gyrus",
    "Left middle occipital gyrus",
    "Right middle occipital gyrus",
    "Left inferior occipital gyrus",
    "Right inferior occipital gyrus",
    "Left fusiform gyrus",
    "Right fusiform gyrus",
    "Left postcentral gyrus",
    "Right postcentral gyrus",
    "Left superior parietal gyrus",
    "Right superior parietal gyrus",
    "Left inferior parietal (excluding supramarginal and angular) gyri",
    "Right inferior parietal (excluding supramarginal and angular) gyri",
    "Left supramarginal gyrus",
    "Right supramarginal gyrus",
    "Left angular gyrus",
    "Right angular gyrus",
    "Left precuneus",
    "Right precuneus",
    "Left paracentral lobule",
    "Right paracentral lobule",
    "Left caudate nucleus",
    "Right caudate nucleus",
    "Left lenticular nucleus, putamen",
    "Right lenticular nucleus, putamen",
    "Left lenticular nucleus, pallidum",
    "Right lenticular nucleus, pallidum",
    "Left thalamus",
    "Right thalamus",
    "Left heschl gyrus",
    "Right heschl gyrus",
    "Left superior temporal gyrus",
    "Right superior temporal gyrus",
    "Left temporal pole, superior temporal gyrus",
    "Right temporal pole, superior temporal gyrus",
    "Left middle temporal gyrus",
    "Right middle temporal gyrus",
    "Left temporal pole, middle temporal gyrus",
    "Right temporal pole, middle temporal gyrus",
    "Left inferior temporal gyrus",
    "Right inferior temporal gyrus",
    "Left cerebellum, crus I",
    "Right cerebellum, crus I",
    "Left cerebellum, crus II",
    "Right cerebellum, crus II",
    "Left cerebellum, hemispheric lobule III",
    "Right cerebellum, hemispheric lobule III",
    "Left cerebellum, hemispheric lobule IV / V",
    "Right cerebellum, hemispheric lobule IV / V",
    "Left cerebellum, hemispheric lobule VI",
    "Right cerebellum, hemispheric lobule VI",
    "Left cerebellum, hemispheric lobule VIIB",
    "Right cerebellum, hemispheric lobule VIIB",
    "Left cerebellum, hemispheric lobule VIII",
    "Right cerebellum, hemispheric lobule VIII",
    "Left cerebellum, hemispheric lobule IX",
    "Right cerebellum, hemispheric lobule IX",
    "Left cerebellum, hemispheric lobule X",
    "Right cerebellum, hemispheric lobule X",
    "Cerebellum, vermic lobule I / II",
    "Cerebellum, vermic lobule III",
    "Cerebellum, vermic lobule IV / V",
    "Cerebellum, vermic lobule VI",
    "Cerebellum, vermic lobule VII",
    "Cerebellum, vermic lobule VIII",
    "Cerebellum, vermic lobule IX",
    "Cerebellum, vermic lobule X",
    "Anterior commissure",
    "Left anterior thalamic projections",
    "Right anterior thalamic projections",
    "Left arcuate network, anterior segment",
    "Right arcuate network, anterior segment",
    "Left arcuate network, long segment",
    "Right arcuate network, long segment",
    "Left arcuate network, posterior segment",
    "Right arcuate network, posterior segment",
    "Left striatum",
    "Left median network, cingulum",
    "Right striatum",
    "Left inferior network, uncinate fasciculus",
    "Right median network, cingulum",
    "Right inferior network, uncinate fasciculus",
    "Corpus callosum",
    "Left cortico-spinal projections",
    "Right cortico-spinal projections",
    "Left face U tract",
    "Right face U tract",
    "Left frontal aslant tract",
    "Right frontal aslant tract",
    "Middle cerebellar peduncles",
    "Left frontal inferior longitudinal fasciculus",
    "Right frontal inferior longitudinal fasciculus",
    "Left frontal orbito-polar tract",
    "Right frontal orbito-polar tract",
    "Left frontal superior longitudinal",
    "Right frontal superior longitudinal",
    "Left fronto-insular tract 1",
    "Right fronto-insular tract 1",
    "Left fronto-insular tract 2",
    "Right fronto-insular tract 2",
    "Left fronto-insular tract 3",
    "Right fronto-insular tract 3",
    "Left fronto-insular tract 4",
    "Right fronto-insular tract 4",
    "Left fronto-insular tract 5",
    "Right fronto-insular tract 5",
    "Left fronto-marginal tract",
    "Right fronto-marginal tract",
    "Left hand inferior U tract",
    "Right hand inferior U tract",
    "Left hand middle U tract",
    "Right hand middle U tract",
    "Left hand superior U tract",
    "Right hand superior U tract",
    "Left inferior network, inferior fronto-occipital fasciculus",
    "Right inferior network, inferior fronto-occipital fasciculus",
    "Left inferior network, inferior longitudinal fasciculus",
    "Right inferior network, inferior longitudinal fasciculus",
    "Left optic radiations",
    "Right optic radiations",
    "Left paracentral U tract",
    "Right paracentral U tract",
    "Left pons",
    "Right pons",
    "Left superior longitudinal fasciculus I",
    "Right superior longitudinal fasciculus I",
    "Left superior longitudinal fasciculus II",
    "Right superior longitudinal fasciculus II",
    "Left superior longitudinal fasciculus III",
    "Right superior longitudinal fasciculus III",
};

}  // namespace

// Splits an atlas value into a region code (its integer part) and an area number (the first two
// decimal digits of its fraction). Example: 57.06 gives code 57 and a fraction near 0.06, so the
// buffer gets "Left postcentral gyrus, BA 6"; 57.0 gives just the name. Codes outside 0..179 fall
// back to the "(undefined)" name. The formatted case writes at most 76 bytes and the plain case
// copies a whole table name, so callers pass 128-byte buffers.
void Zv_get_mni_label(char *buffer, float value) {
  int code = innerZv_trunc_int(value);
  int area = 0;
  // A NaN, or a value whose integer part does not fit an int, is undefined
  // and carries no area.
  if (code != INT_MIN) {
    float fraction = value - static_cast<float>(code);
    float scaled = fraction * 100.0f;
    // Rounding absorbs float error: 57.06f minus 57 is not exactly 0.06, but times 100 it rounds
    // to 6.
    area = static_cast<int>(roundf(scaled));
  }
  // Only codes inside the table index it; a negative code or one of 180 or more is read as code 0.
  const char *name = (code >= 0 && code < 180) ? Zvs_region_names[code] : Zvs_region_names[0];
  if (area != 0)
    snprintf(buffer, 76, "%s, BA %i", name, area);
  else
    strcpy(buffer, name);
}

// ---------------------------------------------------------------------------
// HTML cluster report
// ---------------------------------------------------------------------------

namespace {

// Both fragments are shared by every table of the report; the blank row separates a table's
// header, body and end.
const char *const Zvs_table_start = "<table border=\"0\" cellspacing=\"0\" width=\"100%\">";
const char *const Zvs_blank_row = "<tr><td>&nbsp;</td></tr>";

// Mode 3 prints its thresholds as upper bounds; every other mode prints them as lower bounds.
const char *relation_word(int mode) { return mode == 3 ? "&le;" : "&ge;"; }

// The carried descending quick-sort on integer keys with one float companion;
// the left part is sorted first as a separate range, which gives the same
// order as any other processing order. The smaller part is the one sorted
// by recursion, so the depth stays logarithmic.
void sort_counts_desc(int *key, float *companion, long lo, long hi) {
  // Sorts key[lo..hi], both ends inclusive, into descending order, moving companion[i] along with
  // key[i]. Each pass partitions on the first key. Example: {3,5,1} with pivot 3 stops with i=2
  // and j=1, and the final swap gives {5,3,1}. Equal keys can trade places: {2a,2b} becomes
  // {2b,2a}.
  while (lo < hi) {
    int p = key[lo];
    long i = lo, j = hi;
    for (;;) {
      // On the first scan this steps past the pivot; on later scans it steps past the pair just
      // swapped.
      i++;
      while (i <= j && key[i] >= p) i++;
      while (j >= i && key[j] < p) j--;
      if (i >= j) break;
      std::swap(key[i], key[j]);
      std::swap(companion[i], companion[j]);
    }
    // After the scans, key[lo+1..j] are at least the pivot and key[j+1..hi] are below it, so the
    // pivot lands between the two parts at j.
    std::swap(key[lo], key[j]);
    std::swap(companion[lo], companion[j]);
    if (j - lo < hi - j) {
      sort_counts_desc(key, companion, lo, j - 1);
      lo = j + 1;
    } else {
      sort_counts_desc(key, companion, j + 1, hi);
      hi = j - 1;
    }
  }
}

// Bit pattern standing for a float's value under float equality (the two
// zeros are one value). Every NaN, which equals nothing, is one more value:
// all NaN voxels of a cluster are counted together as one undefined region.
inline uint32_t value_key(float v) {
  if (v != v) return 0x7FC00000u;
  // Assigning positive zero turns -0.0 into +0.0, whose bits are all zero, so both zeros share one
  // key.
  if (v == 0.0f) v = 0.0f;
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Header cells for the local-peaks table. Mode 0 shows grid coordinates and the statistic. Other
// modes add a Description column, and modes above 1 also add a P column, matching the cells
// Zv_threshold_add_peak writes when its size is 0.
void write_peaks_header(FILE *stream, const char *label, int mode) {
  if (mode != 0) {
    fprintf(stream, "<td class=\"h\"><i>%s coordinate</i></td>", "MNI");
    fprintf(stream, "<td class=\"h\"><i>%s</i></td>", label);
    if (mode > 1) fputs("<td class=\"h\"><i>P</i></td>", stream);
    fputs("<td class=\"h\" style=\"text-align:justify\">Description</td>", stream);
  } else {
    fprintf(stream, "<td class=\"h\"><i>%s coordinate</i></td>", "Volume");
    fprintf(stream, "<td class=\"h\"><i>%s</i></td>", label);
  }
}

}  // namespace

// Takes inclusive bounds: last points at the final element, so e entries are passed as first and
// first+e-1, and the sort covers indexes 0..last-first. Only companion_first is read; the
// companion entries move with their keys.
void Zv_threshold_add_breakdown_sort_int_desc(int *first, int *last, float *companion_first,
                                              float *companion_last) {
  (void)companion_last;
  // Zero or one element needs no sorting.
  if (last <= first) return;
  sort_counts_desc(first, companion_first, 0, last - first);
}

// Writes one table row for a voxel. Mode 0 prints grid coordinates: with nx=10, ny=20 and index
// 2345, row is 234, giving 5,14,11. Other modes print the coordinate from Zv_voxel_from_index and
// innerZv_shown_value of the value, then P (modes above 1), the voxel count and the atlas label. A
// size of 0 leaves out the count cell, and the local-peaks table relies on that.
void Zv_threshold_add_peak(float *probability, float *atlas, int index, float value, int size, short *imgdim,
                           float *pixdim, float *nifti0, FILE *stream, int mode) {
  if (mode == 0) {
    int nx = imgdim[0], ny = imgdim[1];
    int row = index / nx;
    fprintf(stream, "<tr><td>%i,%i,%i</td><td>%.3f</td>", index % nx, row % ny, row / ny, value);
    if (size != 0) fprintf(stream, "<td>%i</td>", size);
    fputs("</tr>\n", stream);
    return;
  }
  voxel v = Zv_voxel_from_index(index, imgdim, pixdim, nifti0);
  fprintf(stream, "<tr><td>%i,%i,%i</td><td>%.3f</td>", v.x, v.y, v.z, innerZv_shown_value(value, mode));
  if (mode > 1) {
    // A negative index stands for no voxel: there is no probability to read.
    double q = index >= 0 ? probability[index] : NAN;
    // probability holds q, so the P cell shows 1 - q; a q of exactly 1 prints as ~0 instead of a
    // row of zeros.
    double p = 1.0 - q;
    printf("p %f 1-p %f\n", q, p);
    fflush(stdout);
    if (p == 0.0)
      fputs("<td>~0</td>", stream);
    else
      fprintf(stream, "<td>%.9f</td>", p);
  }
  if (size != 0) fprintf(stream, "<td>%i</td>", size);
  char name[128];
  // -1.0 has a negative code, so a voxel with no index is labelled with the undefined name.
  Zv_get_mni_label(name, index >= 0 ? atlas[index] : -1.0f);
  fprintf(stream, "<td style=\"text-align:justify\">%s</td>", name);
  fputs("</tr>\n", stream);
}

// Writes one cluster's local peaks as a table with no voxel-count column; n, cluster and
// cluster_size are not read.
void Zv_threshold_report_local_peaks(int n, float *probability, int peak_count, int *peak_indexes,
                                     float *peak_values, float *atlas, short *imgdim, float *pixdim,
                                     float *nifti0, int cluster, int cluster_size, FILE *stream,
                                     const char *label, int mode) {
  (void)n;
  (void)cluster;
  (void)cluster_size;
  fputs("<p>Local peaks:</p>", stream);
  fputs(Zvs_table_start, stream);
  fputs("<tr>", stream);
  write_peaks_header(stream, label, mode);
  fputs("</tr>", stream);
  fputs(Zvs_blank_row, stream);
  // Each peak is passed with size 0, so its cells line up with the header from write_peaks_header.
  for (int i = 0; i < peak_count; i++)
    Zv_threshold_add_peak(probability, atlas, peak_indexes[i], peak_values[i], 0, imgdim, pixdim, nifti0,
                          stream, mode);
  fputs(Zvs_blank_row, stream);
  fputs("</table>", stream);
}

namespace {

// The breakdown table of one cluster whose voxels `for_each_voxel` visits in
// storage order (it calls its argument with each voxel index); capacity is the
// cluster's size, a hint for the lists.
template <typename ForEachVoxel>
void write_breakdown(FILE *stream, const float *atlas, int capacity, ForEachVoxel for_each_voxel) {
  // Distinct atlas values of the cluster in order of first appearance, with
  // their voxel counts; the lists grow as needed, so a size smaller than the
  // cluster cannot overrun them.
  std::vector<float> values;
  std::vector<int> counts;
  // entry_of maps the value_key of each distinct atlas value to its position in values and counts;
  // a value seen again only raises its count. Example: atlas values 57.06, 57.06, 0 give values
  // {57.06, 0} and counts {2, 1}.
  innerZv_or_no_memory([&] {
    std::unordered_map<uint32_t, int> entry_of;
    if (capacity > 0) {
      values.reserve(capacity);
      counts.reserve(capacity);
    }
    for_each_voxel([&](int j) {
      float v = atlas[j];
      auto found = entry_of.find(value_key(v));
      if (found != entry_of.end()) {
        counts[found->second]++;
        return;
      }
      // The new entry's position is the list length taken before the push, so the map and the two
      // lists stay aligned.
      entry_of.emplace(value_key(v), static_cast<int>(values.size()));
      values.push_back(v);
      counts.push_back(1);
    });
  });
  int entries = static_cast<int>(values.size());
  // Entries are ordered by voxel count, largest first, with each atlas value carried along; the
  // inclusive last pointers name the entry at entries-1.
  if (entries > 1)
    Zv_threshold_add_breakdown_sort_int_desc(counts.data(), counts.data() + entries - 1, values.data(),
                                             values.data() + entries - 1);

  fputs("<p>Cluster breakdown:</p>", stream);
  fputs(Zvs_table_start, stream);
  fputs("<tr><td class=\"h\" style=\"text-align:justify\">Brain region</td><td class=\"h\">Voxels</td></tr>",
        stream);
  fputs(Zvs_blank_row, stream);
  char name[128];
  // The first pass prints every defined region and the second pass every entry whose label starts
  // with "(undefined)", each pass keeping the count order. A code-0 value with an area suffix also
  // falls in the second pass.
  for (int pass = 0; pass < 2; pass++) {
    for (int e = 0; e < entries; e++) {
      Zv_get_mni_label(name, values[e]);
      bool undefined = strncmp(name, "(undefined)", 11) == 0;
      if (undefined != (pass == 1)) continue;
      fprintf(stream, "<tr><td style=\"text-align:justify\">%s</td>", name);
      fprintf(stream, "<td>%i</td></tr>", counts[e]);
    }
  }
  fputs(Zvs_blank_row, stream);
  fputs("</table>", stream);
}

}  // namespace

void Zv_threshold_add_breakdown(int n, float *labels, float *atlas, int cluster, int cluster_size,
                                FILE *stream) {
  // Labels are stored as floats, so the cluster number is compared as a float.
  const float wanted = static_cast<float>(cluster);
  write_breakdown(stream, atlas, cluster_size, [&](auto &&visit) {
    // Each search resumes one past the last match, and the loop ends once the search returns n or
    // more, so voxels are visited in storage order.
    for (int j = innerZv_next_equal(labels, 0, n, wanted); j < n; j = innerZv_next_equal(labels, j + 1, n, wanted))
      visit(j);
  });
}

namespace {

// The heading's fixed pieces, in the order they are written.
const char *const Zvs_heading_open =
    "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\"><td style=\"text-align:left\">"
    "<a href=\"javascript:void(0)\" onclick=\"ShowHide('";
const char *const Zvs_heading_link_end = "')\" class=\"h\">";
const char *const Zvs_heading_toggle =
    "</a></td><td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('";
// One id names both the link target and the div it toggles, so each pair must be written with the
// same id.
const char *const Zvs_heading_block = "')\">Show / Hide</a></td></tr></table><div id=\"";
const char *const Zvs_heading_block_end = "\" class=\"b\">";

// Draws for one block before an id already on the page is accepted: only a
// page of tens of millions of blocks could use them all up.
constexpr int kIdDraws = 1000;

// A fresh id for the page: drawn as written, and drawn again while it is
// already used there, so that every show/hide link finds its own block.
int draw_page_id(innerZv_page_ids &used) {
  int id = Zv_runif_int(innerZv_page_ids::kRange);
  // Each failed insert draws again. After kIdDraws - 1 failures the last draw is returned without
  // being checked or recorded.
  for (int draw = 1; draw < kIdDraws && !used.insert(id); draw++) id = Zv_runif_int(innerZv_page_ids::kRange);
  return id;
}

}  // namespace

innerZv_page_ids::~innerZv_page_ids() { free(slots_); }

// Grows the table so that used_ + more ids fit at under half load, capped at kRange ids. Capacity
// starts at 16 and doubles: with 7 used and more = 1, wanted is 8, which needs at least 18 slots,
// so 16 becomes 32. The old ids are reinserted into the new zeroed array; used_ is reset first
// because insert counts them again.
void innerZv_page_ids::reserve(int more) {
  long wanted = static_cast<long>(used_) + (more > 0 ? more : 0);
  if (wanted > kRange) wanted = kRange;
  long capacity = capacity_ > 0 ? capacity_ : 16;
  while (capacity < 2 * wanted + 2) capacity *= 2;
  // The table is already large enough, so it is left untouched.
  if (capacity == capacity_) return;
  int *old = slots_;
  long old_capacity = capacity_;
  slots_ = Zv_calloc_int(static_cast<int>(capacity));
  capacity_ = capacity;
  used_ = 0;
  // Reinsertion cannot trigger another reserve, since the new capacity already holds every old id
  // at under half load.
  for (long s = 0; s < old_capacity; s++)
    if (old[s] != 0) insert(old[s]);
  free(old);
}

// Linear probing in a table where 0 marks an empty slot and the capacity is a power of two, so
// masking wraps the probe. Returns false when the id is already present. The size check keeps more
// than twice as many slots as ids, so a probe always meets an empty slot; the first insert into an
// empty set allocates 16 slots this way.
bool innerZv_page_ids::insert(int id) {
  if (2 * (static_cast<long>(used_) + 1) + 2 > capacity_) reserve(1);
  unsigned long slot = (static_cast<unsigned long>(static_cast<unsigned>(id)) * 2654435761u) & (capacity_ - 1);
  while (slots_[slot] != 0) {
    if (slots_[slot] == id) return false;
    slot = (slot + 1) & (capacity_ - 1);
  }
  slots_[slot] = id;
  used_++;
  return true;
}

// Each call starts a fresh id set, so ids are kept distinct only within this one section; unused
// is not read.
int Zv_connected_components_labeling_report(int n, float *map, float *probability, float *labels,
                                            int *top_peaks, float *atlas, short *imgdim, float *pixdim,
                                            float *nifti0, FILE *stream, const char *unused, int mode) {
  (void)unused;
  innerZv_page_ids ids;
  return innerZv_cluster_section(n, map, probability, labels, top_peaks, atlas, imgdim, pixdim, nifti0, stream, mode,
                                 ids);
}

// Labels the non-zero voxels of map into clusters and writes one collapsible section: a heading
// with size and threshold figures, a row per cluster for its highest peak, and a hidden block per
// cluster with its local peaks and, outside mode 0, its region breakdown. Fills top_peaks[k] with
// the peak voxel of cluster k+1 and returns the cluster count K.
int innerZv_cluster_section(int n, float *map, float *probability, float *labels, int *top_peaks, float *atlas,
                            short *imgdim, float *pixdim, float *nifti0, FILE *stream, int mode,
                            innerZv_page_ids &ids) {
  int heading_id = Zv_runif_int(innerZv_page_ids::kRange);
  const char *label = innerZv_statistic_label(mode);
  const char *relation = relation_word(mode);

  // Non-zero voxels (NaN included) bound the number of clusters; the voxel
  // threshold is the smallest non-zero value that is a number.
  int count = 0;
  float voxel_threshold = INFINITY;
  for (int j = 0; j < n; j++) {
    float v = map[j];
    if (v == 0.0f) continue;
    count++;
    if (v < voxel_threshold) voxel_threshold = v;
  }

  // These buffers are sized by the non-zero count, with at least one slot each. With no non-zero
  // voxels, labelling is skipped and K is 0.
  int *sizes = Zv_malloc_int(count > 0 ? count : 1);
  float *sums = Zv_malloc_float(count > 0 ? count : 1);
  int K = count > 0 ? Zv_connected_components_labeling(n, count, map, labels, sizes, sums, imgdim) : 0;

  // The ids on the page: the heading's (drawn again should an earlier
  // section of the page hold it), then one per cluster.
  ids.reserve(K + 1);
  for (int draw = 1; draw < kIdDraws && !ids.insert(heading_id); draw++)
    heading_id = Zv_runif_int(innerZv_page_ids::kRange);

  // Every cluster's voxel indexes in storage order, bucketed in one pass over
  // the label map: cluster k's voxels are voxels[first[k-1] .. first[k]-1].
  // Peaks and breakdowns then visit each cluster's own voxels only, which
  // selects exactly the voxels whose label equals the cluster number.
  int *first = Zv_calloc_int(K + 1);
  // Counting pass: first[k] holds how many voxels carry exactly label k.
  for (int j = 0; j < n; j++) {
    int k = innerZv_trunc_int(labels[j]);
    if (k >= 1 && k <= K && labels[j] == static_cast<float>(k)) first[k]++;
  }
  // Prefix sums turn the counts into end offsets: with 3 voxels in cluster 1 and 2 in cluster 2,
  // first becomes {0,3,5}, so cluster 1 is voxels[0..2] and cluster 2 is voxels[3..4].
  for (int k = 1; k <= K; k++) first[k] += first[k - 1];
  int total = first[K];
  int *voxels = Zv_malloc_int(total > 0 ? total : 1);
  // fill is a copy used as per-cluster write cursors, so first stays intact for slicing later.
  int *fill = Zv_malloc_int(K + 1);
  memcpy(fill, first, sizeof(int) * static_cast<size_t>(K + 1));
  for (int j = 0; j < n; j++) {
    int k = innerZv_trunc_int(labels[j]);
    // Cluster k writes through fill[k-1], which starts at its slice's first offset.
    if (k >= 1 && k <= K && labels[j] == static_cast<float>(k)) voxels[fill[k - 1]++] = j;
  }
  free(fill);

  // Every cluster's peaks, highest first; the first is the cluster's highest.
  int *peak_indexes = Zv_malloc_int(total > 0 ? total : 1);
  float *peak_values = Zv_malloc_float(total > 0 ? total : 1);
  int *peak_count = Zv_malloc_int(K > 0 ? K : 1);
  float peak_threshold = INFINITY;
  // k is zero-based here: the slice [first[k], first[k+1]) belongs to cluster k+1.
  for (int k = 0; k < K; k++) {
    int *indexes = peak_indexes + first[k];
    float *values = peak_values + first[k];
    const int *members = voxels + first[k];
    int size = first[k + 1] - first[k];
    int P = innerZv_local_peaks_among(indexes, values, members, size, n, map, imgdim);
    if (P == 0) {
      // Only on degenerate grids can a neighbour outside the cluster be
      // higher than the cluster's maximum: report that maximum.
      float best = -INFINITY;
      for (int i = 0; i < size; i++)
        if (map[members[i]] > best) {
          best = map[members[i]];
          indexes[0] = members[i];
          values[0] = best;
        }
      P = 1;
    }
    peak_count[k] = P;
    top_peaks[k] = indexes[0];
    // peak_threshold ends as the lowest of the clusters' highest peaks, so every cluster has a
    // peak at or above it.
    if (values[0] < peak_threshold) peak_threshold = values[0];
  }
  // In mode 3 both figures are negated before printing, to go with the &le; relation: a lowest
  // value of 3.1 prints as -3.100.
  if (mode == 3) {
    voxel_threshold = -voxel_threshold;
    peak_threshold = -peak_threshold;
  }

  if (K > 0) {
    int smallest = sizes[0];
    for (int k = 1; k < K; k++)
      if (sizes[k] < smallest) smallest = sizes[k];
    // The heading link, its Show / Hide link and its block div all use "c" followed by heading_id.
    fprintf(stream,
            "%sc%i%s Blobs of &ge; %i voxels with all voxels %s %s %.3f and all peaks %s %s %.3f %sc%i%sc%i%s",
            Zvs_heading_open, heading_id, Zvs_heading_link_end, smallest, label, relation, voxel_threshold, label,
            relation, peak_threshold, Zvs_heading_toggle, heading_id, Zvs_heading_block, heading_id,
            Zvs_heading_block_end);
  } else {
    fprintf(stream,
            "%sc%i%s Blobs of &ge; ??? voxels with all voxels %s %s ??? and all peaks %s %s ??? %sc%i%sc%i%s",
            Zvs_heading_open, heading_id, Zvs_heading_link_end, label, relation, label, relation,
            Zvs_heading_toggle, heading_id, Zvs_heading_block, heading_id, Zvs_heading_block_end);
  }

  fputs(Zvs_table_start, stream);
  // The columns match the row Zv_threshold_add_peak writes with a non-zero size: a Voxels cell
  // comes before the Description.
  if (mode != 0) {
    fprintf(stream, "<tr><td class=\"h\"><i>%s coordinate</i></td><td class=\"h\"><i>%s</i></td>", "MNI", label);
    if (mode > 1) fputs("<td class=\"h\"><i>P</i></td>", stream);
    fputs("<td class=\"h\">Voxels</td>", stream);
    fputs("<td class=\"h\" style=\"text-align:justify\">Description</td>", stream);
  } else {
    fprintf(stream, "<tr><td class=\"h\"><i>%s coordinate</i></td><td class=\"h\"><i>%s</i></td>", "Volume",
            label);
    fputs("<td class=\"h\">Voxels</td>", stream);
  }
  fputs("</tr>", stream);
  fputs(Zvs_blank_row, stream);

  if (K == 0) fputs("<tr><td>(none)</td></tr>", stream);
  for (int k = 0; k < K; k++) {
    int *indexes = peak_indexes + first[k];
    float *values = peak_values + first[k];
    Zv_threshold_add_peak(probability, atlas, top_peaks[k], values[0], sizes[k], imgdim, pixdim, nifti0, stream,
                          mode);
    // The colspan covers the five columns that modes above 1 use.
    fputs("<tr><td colspan=\"5\" style=\"text-align:justify\">", stream);
    // Each cluster's hidden block gets its own id from the page's set.
    int id = draw_page_id(ids);
    fprintf(stream, "%sc%i%sc%i%s",
            "<div class=\"l\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('", id,
            "')\">Show / Hide additional cluster information</a><div id=\"", id,
            "\" style=\"display:none\" class=\"b\">");
    Zv_threshold_report_local_peaks(n, probability, peak_count[k], indexes, values, atlas, imgdim, pixdim, nifti0,
                                    k + 1, sizes[k], stream, label, mode);
    if (mode != 0) {
      const int *members = voxels + first[k];
      const int size = first[k + 1] - first[k];
      // The breakdown visits only this cluster's bucketed voxels; sizes[k] only sizes its lists.
      write_breakdown(stream, atlas, sizes[k], [&](auto &&visit) {
        for (int i = 0; i < size; i++) visit(members[i]);
      });
    }
    fputs("</div></div>", stream);
    fputs("</td></tr>", stream);
  }

  fputs(Zvs_blank_row, stream);
  fputs("</table>", stream);
  // Closes the heading's block div and the outer div opened by Zvs_heading_open.
  fputs("</div></div>", stream);
  // The list of ints ends at a null pointer.
  Zv_free_ints(sizes, first, voxels, peak_count, peak_indexes, static_cast<int *>(nullptr));
  free(sums);
  free(peak_values);
  return K;
}
