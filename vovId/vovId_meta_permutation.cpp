// Permutation tests of meta-analysis maps: the model of Zv_meta_maps_fit
// (any estimator and test) refitted at every voxel under sign flips or
// permuted moderator rows, or a combination of z maps recomputed under sign
// flips, with voxel, TFCE and cluster-extent family-wise error.
//
// The assignments are taken in batches. For a batch, workers take blocks of
// voxels and refit each voxel under every assignment of the batch while its
// studies are in cache, writing the batch's z maps, counting at each voxel
// the assignments whose |z| reaches the observed one, and keeping each
// assignment's largest |z|; then workers take the batch's maps one at a time
// for their TFCE and cluster sizes, each with a workspace of its own. Counts
// are whole numbers and maxima are maxima, so the results do not depend on
// which worker did what: they are the same bytes for any thread count. The
// observed maps are a batch of the identity alone, refitted the same way.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vovId_private.h"

namespace {

constexpr int L = innerZv_lanes;
// Voxels a worker refits at a time: consecutive voxels share the cache lines
// of each study's map.
constexpr int kVoxelBlock = 16;
// A batch holds its z maps whole (TFCE and clusters need them): at most this
// many bytes, and at most this many assignments.
constexpr long kBatchBytes = 192L << 20;
constexpr int kMaxBatch = 256;
// Beyond this the distinct assignments are not counted.
constexpr double kUncounted = 4611686018427387904.0;  // 2^62

// ---------------------------------------------------------------------------
// The generator
// ---------------------------------------------------------------------------

// SplitMix64 (Steele, Lea and Flood 2014).
struct Generator {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n >= 1: Lemire's multiply-shift, draws below the
  // remainder 2^64 mod n rejected.
  uint64_t below(uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
      const uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }
};

// ---------------------------------------------------------------------------
// Assignments
// ---------------------------------------------------------------------------

// The assignments of one test, handed out in order.
struct Assignments {
  bool sign_flips = true, exhaustive = false;
  long count = 0;
  int studies = 0;
  std::vector<int> study;  // participant m: its study
  // Permuted rows: the group of each participant (equal moderator rows share
  // one) and a participant of each group.
  std::vector<int> group, representative;
  std::vector<int> arrangement;  // exhaustive permutations: the next order of groups to hand out
  std::vector<int> order;        // random permutations: scratch
  Generator generator{0};

  // Writes assignments first .. first + n - 1, which must follow those
  // written before (the identity, assignment 0, may be written at any time):
  // sign flips into signs (studies x width, signs[i * width +
  // b] for assignment first + b), permutations into rows (n x studies,
  // rows[b * studies + i] the study whose design row study i takes).
  void fill(long first, int n, int width, double *signs, int *rows) {
    const int k = static_cast<int>(study.size());
    for (int b = 0; b < n; b++) {
      const long a = first + b;
      if (sign_flips) {
        for (int i = 0; i < studies; i++) signs[static_cast<long>(i) * width + b] = 1.0;
        uint64_t word = 0;
        for (int m = 0; m < k; m++) {
          bool negative;
          if (exhaustive) {
            negative = (static_cast<uint64_t>(a) >> m) & 1;
          } else {
            if (m % 64 == 0) word = a == 0 ? 0 : generator.next();
            negative = (word >> (m % 64)) & 1;
          }
          if (negative) signs[static_cast<long>(study[m]) * width + b] = -1.0;
        }
      } else {
        int *row = rows + static_cast<long>(b) * studies;
        for (int i = 0; i < studies; i++) row[i] = i;
        if (a == 0) continue;
        if (exhaustive) {
          if (arrangement == group) std::next_permutation(arrangement.begin(), arrangement.end());
          for (int m = 0; m < k; m++) row[study[m]] = study[representative[arrangement[m]]];
          std::next_permutation(arrangement.begin(), arrangement.end());
        } else {
          for (int m = 0; m < k; m++) order[m] = m;
          for (int m = k - 1; m >= 1; m--) std::swap(order[m], order[generator.below(static_cast<uint64_t>(m) + 1)]);
          for (int m = 0; m < k; m++) row[study[m]] = study[order[m]];
        }
      }
    }
  }
};

// The number of distinct orders of a multiset with these group sizes,
// k! / prod n_g!, or kUncounted when it is at least that.
double distinct_orders(const std::vector<int> &sizes) {
  unsigned __int128 count = 1;
  long total = 0;
  for (int n : sizes)
    for (int j = 1; j <= n; j++) {
      total++;
      count = count * static_cast<unsigned __int128>(total) / static_cast<unsigned __int128>(j);
      if (count >= static_cast<unsigned __int128>(1) << 62) return kUncounted;
    }
  return static_cast<double>(count);
}

// Everything the plan rests on, and the assignments it hands out.
struct Setup {
  Zv_meta_permutation_plan plan;
  Assignments assignments;
  std::vector<unsigned char> participant;  // per study
  bool ones = true;                        // every participant's single column is 1
  bool lanes = false;                      // sign flips of an intercept run in the lanes
  int needed = 0;
  // The model refitted: REML with z tests by innerZv_meta_reml (estimate
  // false), any other by innerZv_meta_estimate; or a combination of z.
  bool estimate = false, combining = false;
  Zv_meta_input input = ZV_META_EFFECT_VARIANCE;
  innerZv_meta_model fit;
  std::vector<double> t_critical;
  std::vector<innerZv_t_conversion> conversion;  // per study, for t inputs
  innerZv_meta_combination combination = innerZv_meta_combination::stouffer;
  std::vector<double> weights;  // per study, Stouffer's weights (empty: equal)
};

bool tfce_options_valid(const Zv_tfce_options &o) {
  return std::isfinite(o.E) && o.E >= 0.0 && std::isfinite(o.H) && o.H > -1.0 &&
         (o.connectivity == 6 || o.connectivity == 18 || o.connectivity == 26);
}

int set_up(const Zv_meta_permutation_model *model, const Zv_meta_permutation_options *options, Setup *setup,
           char *why, int size) {
  const Zv_meta_input input = model == nullptr || model->fit == nullptr || model->combine != nullptr
                                 ? ZV_META_EFFECT_VARIANCE
                                 : model->fit->input;
  const bool t_input = input == ZV_META_T_ONE_GROUP || input == ZV_META_T_TWO_GROUPS;
  const bool second = model != nullptr && model->combine == nullptr && !t_input;
  if (model == nullptr || options == nullptr || model->voxels < 1 || model->studies < 1 || model->columns < 1 ||
      model->effects == nullptr || (second && model->variances == nullptr) || model->design == nullptr) {
    innerZv_why(why, size, "The permutation test has no model: no voxel, no study, or a missing array");
    return -1;
  }
  const Zv_meta_permutation_model &m = *model;
  for (int i = 0; i < m.studies; i++)
    if (m.effects[i] == nullptr || (second && m.variances[i] == nullptr)) {
      innerZv_why(why, size, "The permutation test has no map for study %d", i + 1);
      return -1;
    }
  if (m.combine != nullptr) {
    const Zv_meta_combine_options &c = *m.combine;
    if (m.columns != 1 || m.fit != nullptr) {
      innerZv_why(why, size, "A combination of z maps has no moderators and no model to fit");
      return -1;
    }
    if (c.method != ZV_META_STOUFFER && c.method != ZV_META_FISHER) {
      innerZv_why(why, size, "The combination %d is out of range", static_cast<int>(c.method));
      return -1;
    }
    setup->combining = true;
    setup->combination =
        c.method == ZV_META_FISHER ? innerZv_meta_combination::fisher : innerZv_meta_combination::stouffer;
    if (c.method == ZV_META_STOUFFER && c.weights != nullptr) {
      for (int i = 0; i < m.studies; i++)
        if (!(std::isfinite(c.weights[i]) && c.weights[i] > 0.0)) {
          innerZv_why(why, size, "Study %d's weight is not a positive number (%g)", i + 1, c.weights[i]);
          return -1;
        }
      setup->weights.assign(c.weights, c.weights + m.studies);
    }
  } else if (m.fit != nullptr) {
    const Zv_meta_options &o = *m.fit;
    if (o.method < ZV_META_EE || o.method > ZV_META_REML || o.test < ZV_META_TEST_Z || o.test > ZV_META_TEST_KNHA ||
        !(o.level > 0.0 && o.level < 100.0) || o.input < ZV_META_EFFECT_VARIANCE || o.input > ZV_META_T_TWO_GROUPS) {
      innerZv_why(why, size, "The model's options are out of range (method %d, test %d, level %g, input %d)",
                  o.method, o.test, o.level, o.input);
      return -1;
    }
    setup->estimate = !(o.method == ZV_META_REML && o.test == ZV_META_TEST_Z);
    setup->fit.method = static_cast<innerZv_meta_method>(o.method);
    setup->fit.test = static_cast<innerZv_meta_test>(o.test);
    setup->fit.level = o.level;
    setup->t_critical.assign(static_cast<size_t>(m.studies) + 1, 0.0);
    innerZv_meta_model_prepare(setup->fit, setup->t_critical.data(), m.studies);
    if (t_input) {
      const bool one = input == ZV_META_T_ONE_GROUP;
      if (one ? o.n == nullptr : o.n1 == nullptr || o.n2 == nullptr) {
        innerZv_why(why, size, "t statistics need the studies' sample sizes (%s)", one ? "n" : "n1 and n2");
        return -1;
      }
      for (int i = 0; i < m.studies; i++) {
        setup->conversion.push_back(one ? innerZv_t_conversion_one(o.n[i]) : innerZv_t_conversion_two(o.n1[i], o.n2[i]));
        if (!std::isfinite(setup->conversion.back().scale)) {
          innerZv_why(why, size, "Study %d's sample size%s too small for Hedges' correction (%s)", i + 1,
                      one ? " is" : "s are", one ? "n must exceed 2" : "n1 + n2 must exceed 3, each above 0");
          return -1;
        }
      }
    }
  }
  setup->input = input;
  if (Zv_packed_grid_count(m.grid) != m.voxels) {
    innerZv_why(why, size, "The permutation test needs the grid of its %d voxels", m.voxels);
    return -1;
  }
  if (options->permutations < 2) {
    innerZv_why(why, size, "A permutation test needs at least 2 assignments, not %ld", options->permutations);
    return -1;
  }
  if (!tfce_options_valid(options->tfce)) {
    innerZv_why(why, size, "TFCE needs E >= 0, H > -1 and connectivity 6, 18 or 26");
    return -1;
  }
  if (!(options->cluster_z > 0.0 && std::isfinite(options->cluster_z))) {
    innerZv_why(why, size, "The cluster-forming threshold must be a |z| above 0, not %g", options->cluster_z);
    return -1;
  }
  if (options->threads < 0) {
    innerZv_why(why, size, "The thread count must be 0 or more, not %d", options->threads);
    return -1;
  }
  const int p = m.columns;
  Zv_meta_permutation_plan &plan = setup->plan;
  Assignments &as = setup->assignments;
  setup->participant.assign(static_cast<size_t>(m.studies), 0);
  for (int i = 0; i < m.studies; i++) {
    bool finite = true;
    for (int j = 0; j < p; j++) finite = finite && std::isfinite(m.design[static_cast<long>(i) * p + j]);
    setup->participant[static_cast<size_t>(i)] = finite;
    if (!finite) continue;
    as.study.push_back(i);
    setup->ones = setup->ones && m.design[static_cast<long>(i) * p] == 1.0;
  }
  const int k = static_cast<int>(as.study.size());
  setup->needed = setup->combining ? std::max(m.min_studies, 1) : std::max(m.min_studies, p + 2);
  if (k < setup->needed) {
    innerZv_why(why, size, "The model needs %d studies with a finite design row, and %d %s", setup->needed, k,
                k == 1 ? "has one" : "have one");
    return -1;
  }
  plan.sign_flips = p == 1;
  setup->lanes = plan.sign_flips && setup->ones && !setup->estimate && !setup->combining &&
                 innerZv_meta_reml_lanes_available();
  plan.tested = p == 1 ? 1 : p - 1;
  plan.first_tested = p == 1 ? 0 : 1;
  plan.participants = k;
  as.sign_flips = plan.sign_flips;
  as.studies = m.studies;
  if (plan.sign_flips) {
    plan.distinct = k <= 62 ? static_cast<double>(static_cast<uint64_t>(1) << k) : INFINITY;
  } else {
    // Participants with equal moderator rows form a group, numbered in order
    // of first appearance.
    std::vector<int> sizes;
    for (int a = 0; a < k; a++) {
      const double *row = m.design + static_cast<long>(as.study[a]) * p;
      int g = 0;
      for (; g < static_cast<int>(as.representative.size()); g++) {
        const double *other = m.design + static_cast<long>(as.study[as.representative[g]]) * p;
        bool equal = true;
        for (int j = 1; j < p; j++) equal = equal && row[j] == other[j];
        if (equal) break;
      }
      if (g == static_cast<int>(as.representative.size())) {
        as.representative.push_back(a);
        sizes.push_back(0);
      }
      as.group.push_back(g);
      sizes[static_cast<size_t>(g)]++;
    }
    double count = distinct_orders(sizes);
    plan.distinct = count >= kUncounted ? INFINITY : count;
  }
  plan.exhaustive = plan.distinct <= static_cast<double>(options->permutations);
  plan.assignments = plan.exhaustive ? static_cast<long>(plan.distinct) : options->permutations;
  // Negating every study gives the same |statistic|, but for Fisher's
  // combination, which is not symmetric in the signs.
  const bool symmetric = !(setup->combining && setup->combination == innerZv_meta_combination::fisher);
  plan.smallest_p = (plan.exhaustive && plan.sign_flips && symmetric ? 2.0 : 1.0) / static_cast<double>(plan.assignments);
  as.exhaustive = plan.exhaustive;
  as.count = plan.assignments;
  as.generator.state = options->seed;
  if (!plan.sign_flips) {
    as.order.assign(static_cast<size_t>(k), 0);
    as.arrangement = as.group;
    std::sort(as.arrangement.begin(), as.arrangement.end());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The refits
// ---------------------------------------------------------------------------

// What the workers share for one batch.
struct Batch {
  const Zv_meta_permutation_model *model;
  const Setup *setup;
  int tested, first_tested;
  int count, width;     // assignments in the batch; the signs' row length
  const double *signs;  // sign flips: studies x width
  const int *rows;      // permuted rows: count x studies
  const double *observed;  // tested x voxels: the observed z (null in the observed batch)
  double *observed_out;    // tested x voxels: where the observed batch writes it
  float *maps;             // tested x count x voxels: the batch's z maps
  int *exceed, *refitted;  // tested x voxels: counts of the whole test
  int blocks;
  std::atomic<int> next_block{0};
  std::atomic<int> blocks_done{0};
  // The TFCE and cluster phase.
  int tasks;
  std::atomic<int> next_task{0};
  Zv_tfce_options tfce;
  double cluster_z;
  const double *max_z;  // tested x count: the batch's largest |z| (merged)
  float *max_tfce;      // tested x count
  int *max_cluster;     // tested x count
  std::atomic<int> failed{0};
};

// One worker's memory, allocated before the workers start.
struct Worker {
  std::vector<int> index;             // the studies that count at the voxel
  std::vector<double> y, v, x, w0;    // their effects, variances, design rows; 1 / v
  std::vector<double> weights;        // their combination weights
  std::vector<double> lanes_y, lanes_work, fit_block, statistic;
  innerZv_meta_scratch scratch;
  std::vector<double> maxima;         // tested x batch width: largest |z| so far
  Zv_cluster_workspace *workspace = nullptr;
};

// The statistic of coefficient j of the fit by innerZv_meta_reml just made
// in the scratch: z.
inline double statistic_of(const innerZv_meta_scratch &s, int p, int j) {
  return s.beta[j] / std::sqrt(s.inverse[j * p + j]);
}

// The refit: the k studies of w (index, y, v) fitted under each assignment
// of the batch, each tested coefficient's statistic into
// w.statistic[t * count + b], NaN where the model has no fit. Every refit of
// the test goes through here; sign flips of an intercept alone run in the
// lanes, and what a lane leaves is fitted as any other refit is.
void refit(Worker &w, const Batch &batch, int k) {
  const Zv_meta_permutation_model &m = *batch.model;
  const int p = m.columns, count = batch.count;
  double *stat = w.statistic.data();
  const Setup &setup = *batch.setup;
  auto scalar = [&](const double *y, const double *x, double *out, long stride) {
    if (setup.estimate) {
      innerZv_meta_result r = innerZv_meta_estimate({k, p, y, w.v.data(), x, p}, setup.fit, w.scratch);
      for (int t = 0; t < batch.tested; t++)
        out[t * stride] = r.status == innerZv_meta_status::ok ? w.scratch.statistic[batch.first_tested + t] : NAN;
      return;
    }
    innerZv_meta_fit f = innerZv_meta_reml({k, p, y, w.v.data(), x, p}, w.scratch);
    for (int t = 0; t < batch.tested; t++)
      out[t * stride] = f.status == innerZv_meta_status::ok ? statistic_of(w.scratch, p, batch.first_tested + t) : NAN;
  };
  if (setup.combining) {
    // The combined z of the studies' signed z.
    double *y = w.y.data() + k;
    const double *weights = setup.weights.empty() ? nullptr : w.weights.data();
    for (int b = 0; b < count; b++) {
      for (int a = 0; a < k; a++)
        y[a] = batch.signs[static_cast<long>(w.index[static_cast<size_t>(a)]) * batch.width + b] * w.y[static_cast<size_t>(a)];
      stat[b] = innerZv_meta_combine(setup.combination, k, y, weights).z;
    }
    return;
  }
  if (batch.signs != nullptr) {
    // The studies' own design rows (one column) stay.
    for (int a = 0; a < k; a++) w.x[static_cast<size_t>(a)] = m.design[w.index[static_cast<size_t>(a)]];
    if (batch.setup->lanes) {
      innerZv_lane_voxel vx;
      innerZv_lane_voxel_prepare(&vx, k, w.v.data(), w.w0.data());
      double *yl = w.lanes_y.data(), *y = w.y.data() + k;
      for (int b0 = 0; b0 < count; b0 += L) {
        for (int a = 0; a < k; a++) {
          const double *sign = batch.signs + static_cast<long>(w.index[static_cast<size_t>(a)]) * batch.width;
          for (int l = 0; l < L; l++) yl[a * L + l] = sign[std::min(b0 + l, count - 1)] * w.y[static_cast<size_t>(a)];
        }
        double tau2[L], z[L];
        bool fitted[L];
        innerZv_meta_reml_lanes(vx, yl, w.lanes_work.data(), tau2, z, fitted);
        for (int l = 0; l < L && b0 + l < count; l++) {
          if (fitted[l]) {
            stat[b0 + l] = z[l];
            continue;
          }
          for (int a = 0; a < k; a++) y[a] = yl[a * L + l];
          scalar(y, w.x.data(), stat + b0 + l, count);
        }
      }
      return;
    }
    double *y = w.y.data() + k;
    for (int b = 0; b < count; b++) {
      for (int a = 0; a < k; a++)
        y[a] = batch.signs[static_cast<long>(w.index[static_cast<size_t>(a)]) * batch.width + b] * w.y[static_cast<size_t>(a)];
      scalar(y, w.x.data(), stat + b, count);
    }
    return;
  }
  for (int b = 0; b < count; b++) {
    const int *row = batch.rows + static_cast<long>(b) * m.studies;
    for (int a = 0; a < k; a++)
      memcpy(&w.x[static_cast<size_t>(a) * p], m.design + static_cast<long>(row[w.index[static_cast<size_t>(a)]]) * p,
             sizeof(double) * static_cast<size_t>(p));
    scalar(w.y.data(), w.x.data(), stat + b, count);
  }
}

// Refits one block of voxels under the batch's assignments and records what
// each refit gives.
void run_block(Worker &w, Batch &batch, int block) {
  const Zv_meta_permutation_model &m = *batch.model;
  const int first = block * kVoxelBlock, last = std::min(first + kVoxelBlock, m.voxels);
  const int count = batch.count, tested = batch.tested;
  const Setup &setup = *batch.setup;
  for (int voxel = first; voxel < last; voxel++) {
    // The studies that count, converted from what the maps hold as the fit
    // of the maps converts them.
    int k = 0;
    for (int i = 0; i < m.studies; i++) {
      const float e = m.effects[i][voxel];
      if (!(setup.participant[static_cast<size_t>(i)] && std::isfinite(e))) continue;
      double y = e, v = 1.0;
      if (setup.combining) {
        if (!setup.weights.empty()) w.weights[static_cast<size_t>(k)] = setup.weights[static_cast<size_t>(i)];
      } else if (setup.input == ZV_META_EFFECT_VARIANCE || setup.input == ZV_META_EFFECT_SE) {
        const float second = m.variances[i][voxel];
        v = setup.input == ZV_META_EFFECT_SE ? static_cast<double>(second) * second : second;
        if (!(std::isfinite(second) && second > 0.0f && v > 0.0)) continue;
      } else {
        const innerZv_t_conversion &c = setup.conversion[static_cast<size_t>(i)];
        y = c.g(e);
        v = c.v(y);
        if (!std::isfinite(v)) continue;
      }
      w.index[static_cast<size_t>(k)] = i;
      w.y[static_cast<size_t>(k)] = y;
      w.v[static_cast<size_t>(k)] = v;
      k++;
    }
    if (k >= batch.setup->needed)
      refit(w, batch, k);
    else
      std::fill(w.statistic.begin(), w.statistic.begin() + static_cast<long>(tested) * count, NAN);
    for (int t = 0; t < tested; t++) {
      const double *stat = w.statistic.data() + static_cast<long>(t) * count;
      float *maps = batch.maps + static_cast<long>(t) * count * m.voxels + voxel;
      if (batch.observed_out != nullptr) batch.observed_out[static_cast<long>(t) * m.voxels + voxel] = stat[0];
      // The voxels tested are those where the observed model is fitted: the
      // others take no part in the maps, the counts or the maxima.
      const double observed =
          batch.observed == nullptr ? stat[0] : std::fabs(batch.observed[static_cast<long>(t) * m.voxels + voxel]);
      if (std::isnan(observed)) {
        for (int b = 0; b < count; b++) maps[static_cast<long>(b) * m.voxels] = NAN;
        continue;
      }
      for (int b = 0; b < count; b++) maps[static_cast<long>(b) * m.voxels] = static_cast<float>(stat[b]);
      if (batch.observed == nullptr) continue;
      double *maxima = w.maxima.data() + static_cast<long>(t) * batch.width;
      int exceed = 0, refitted = 0;
      for (int b = 0; b < count; b++) {
        if (std::isnan(stat[b])) continue;
        const double a = std::fabs(stat[b]);
        refitted++;
        exceed += a >= observed - ZV_PERMUTATION_TOLERANCE;
        if (a > maxima[b]) maxima[b] = a;
      }
      batch.exceed[static_cast<long>(t) * m.voxels + voxel] += exceed;
      batch.refitted[static_cast<long>(t) * m.voxels + voxel] += refitted;
    }
  }
}

// The TFCE and largest cluster of one map of the batch.
void run_map(Worker &w, Batch &batch, int task) {
  const Zv_meta_permutation_model &m = *batch.model;
  if (std::isnan(batch.max_z[task])) {
    batch.max_tfce[task] = NAN;
    batch.max_cluster[task] = -1;
    return;
  }
  const float *map = batch.maps + static_cast<long>(task) * m.voxels;
  const float tfce = Zv_tfce_packed(m.grid, w.workspace, map, nullptr, &batch.tfce);
  const int cluster = Zv_cluster_extents_packed(m.grid, w.workspace, map, static_cast<float>(batch.cluster_z), nullptr);
  if (tfce < 0.0f || cluster < 0) batch.failed.store(1, std::memory_order_relaxed);
  batch.max_tfce[task] = tfce;
  batch.max_cluster[task] = cluster;
}

// Runs work(worker) on `threads` workers: worker 0 on the calling thread,
// the others on threads of their own; a thread the system refuses leaves its
// share to the others (the work is taken from shared counters).
template <typename Work>
void on_workers(int threads, Work work) {
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 1; t < threads; t++) pool.emplace_back(work, t);
  } catch (const std::exception &) {
  }
  work(0);
  for (std::thread &t : pool) t.join();
}

// Where the p-value of a statistic lies among the sorted maxima: the number
// of maxima that are at least the statistic less the tolerance.
long at_least(const std::vector<double> &sorted, double statistic) {
  return static_cast<long>(sorted.end() -
                           std::lower_bound(sorted.begin(), sorted.end(), statistic - ZV_PERMUTATION_TOLERANCE));
}

// Copies a tested coefficient's n values into the caller's array t, if any.
template <typename T>
void deliver(T **arrays, int t, const T *values, long n) {
  if (arrays != nullptr && arrays[t] != nullptr) std::copy(values, values + n, arrays[t]);
}

int run(const Zv_meta_permutation_model *model, const Zv_meta_permutation_options *options,
        const Zv_meta_permutation_out *out, Zv_meta_permutation_plan *plan_out, char *why, int size) {
  Setup setup;
  if (set_up(model, options, &setup, why, size) != 0) return -1;
  const Zv_meta_permutation_model &m = *model;
  const Zv_meta_permutation_plan &plan = setup.plan;
  const int tested = plan.tested, k_all = m.studies, p = m.columns;
  const long n = m.voxels, N = plan.assignments;
  const int blocks = static_cast<int>((n + kVoxelBlock - 1) / kVoxelBlock);
  const int width = static_cast<int>(std::min<long>({kMaxBatch, N, std::max(1L, kBatchBytes / (4L * tested * n))}));
  int threads = options->threads > 0 ? options->threads : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::max(1, std::min(threads, blocks));
  const size_t per_voxel = static_cast<size_t>(tested) * static_cast<size_t>(n);
  const size_t per_assignment = static_cast<size_t>(tested) * static_cast<size_t>(N);

  // Everything, before any worker starts.
  std::vector<float> maps(per_voxel * static_cast<size_t>(width));
  std::vector<double> observed(per_voxel);
  std::vector<float> observed_map(per_voxel), observed_tfce(per_voxel);
  std::vector<int> observed_size(per_voxel), exceed(per_voxel, 0), refitted(per_voxel, 0);
  std::vector<double> max_z(per_assignment);
  std::vector<float> max_tfce(per_assignment);
  std::vector<int> max_cluster(per_assignment);
  std::vector<double> batch_max(static_cast<size_t>(tested) * width);
  std::vector<float> batch_tfce(batch_max.size());
  std::vector<int> batch_cluster(batch_max.size());
  std::vector<double> signs;
  std::vector<int> rows;
  if (plan.sign_flips)
    signs.assign(static_cast<size_t>(k_all) * width, 1.0);
  else
    rows.assign(static_cast<size_t>(width) * k_all, 0);
  std::vector<Worker> workers(static_cast<size_t>(threads));
  struct Release {
    std::vector<Worker> &w;
    ~Release() {
      for (Worker &x : w) Zv_cluster_workspace_free(x.workspace);
    }
  } release{workers};
  for (Worker &w : workers) {
    w.index.assign(static_cast<size_t>(k_all), 0);
    w.y.assign(2 * static_cast<size_t>(k_all), 0.0);
    w.v.assign(static_cast<size_t>(k_all), 0.0);
    w.w0 = w.v;
    w.weights = w.v;
    w.x.assign(static_cast<size_t>(k_all) * p, 0.0);
    w.lanes_y.assign(static_cast<size_t>(k_all) * L, 0.0);
    w.lanes_work.assign(static_cast<size_t>(innerZv_meta_reml_lanes_doubles(k_all)), 0.0);
    w.fit_block.assign(static_cast<size_t>(innerZv_meta_scratch_doubles(k_all, p)), 0.0);
    w.scratch = innerZv_meta_scratch_carve(w.fit_block.data(), k_all, p);
    w.statistic.assign(static_cast<size_t>(tested) * width, 0.0);
    w.maxima.assign(static_cast<size_t>(tested) * width, -1.0);
    w.workspace = Zv_cluster_workspace_new(m.grid);
    if (w.workspace == nullptr) throw std::bad_alloc();
  }

  Batch batch;
  batch.model = model;
  batch.setup = &setup;
  batch.tested = tested;
  batch.first_tested = plan.first_tested;
  batch.width = width;
  batch.signs = plan.sign_flips ? signs.data() : nullptr;
  batch.rows = plan.sign_flips ? nullptr : rows.data();
  batch.maps = maps.data();
  batch.exceed = exceed.data();
  batch.refitted = refitted.data();
  batch.blocks = blocks;
  batch.tfce = options->tfce;
  batch.cluster_z = options->cluster_z;
  batch.max_z = batch_max.data();
  batch.max_tfce = batch_tfce.data();
  batch.max_cluster = batch_cluster.data();
  Assignments &assignments = setup.assignments;

  // The refits of one batch, then the TFCE and largest cluster of its maps.
  auto refit_batch = [&](long first) {
    batch.next_block.store(0);
    batch.blocks_done.store(0);
    long reported = first;
    on_workers(threads, [&](int t) {
      Worker &w = workers[static_cast<size_t>(t)];
      for (int b; (b = batch.next_block.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
        run_block(w, batch, b);
        const long done = batch.blocks_done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (t != 0 || options->progress == nullptr || batch.observed == nullptr) continue;
        const long assignments_done = first + static_cast<long>(batch.count) * done / blocks;
        if (assignments_done > reported) options->progress(reported = assignments_done, N, options->context);
      }
    });
  };
  auto measure_batch = [&]() {
    batch.tasks = tested * batch.count;
    batch.next_task.store(0);
    on_workers(std::min(threads, batch.tasks), [&](int t) {
      Worker &w = workers[static_cast<size_t>(t)];
      for (int task; (task = batch.next_task.fetch_add(1, std::memory_order_relaxed)) < batch.tasks;)
        run_map(w, batch, task);
    });
  };

  // The observed maps: the identity alone, refitted as every assignment is.
  assignments.fill(0, 1, width, signs.data(), rows.data());
  batch.count = 1;
  batch.observed = nullptr;
  batch.observed_out = observed.data();
  refit_batch(0);
  std::copy(maps.begin(), maps.begin() + static_cast<long>(per_voxel), observed_map.begin());
  for (int t = 0; t < tested; t++) {
    const float *z = observed_map.data() + static_cast<long>(t) * n;
    float *tfce = observed_tfce.data() + static_cast<long>(t) * n;
    int *sizes = observed_size.data() + static_cast<long>(t) * n;
    if (Zv_tfce_packed(m.grid, workers[0].workspace, z, tfce, &options->tfce) < 0.0f ||
        Zv_cluster_extents_packed(m.grid, workers[0].workspace, z, static_cast<float>(options->cluster_z), sizes) < 0) {
      innerZv_why(why, size, "TFCE or clusters could not be computed on the model's grid");
      return -1;
    }
  }

  // Every assignment, the identity first, in batches.
  batch.observed = observed.data();
  batch.observed_out = nullptr;
  for (long first = 0; first < N; first += width) {
    batch.count = static_cast<int>(std::min<long>(width, N - first));
    assignments.fill(first, batch.count, width, signs.data(), rows.data());
    for (Worker &w : workers) std::fill(w.maxima.begin(), w.maxima.end(), -1.0);
    refit_batch(first);
    for (int t = 0; t < tested; t++)
      for (int b = 0; b < batch.count; b++) {
        double largest = -1.0;
        for (const Worker &w : workers) largest = std::max(largest, w.maxima[static_cast<size_t>(t) * width + b]);
        batch_max[static_cast<size_t>(t) * batch.count + b] = largest < 0.0 ? NAN : largest;
      }
    measure_batch();
    if (batch.failed.load() != 0) {
      innerZv_why(why, size, "TFCE or clusters could not be computed on the model's grid");
      return -1;
    }
    for (int t = 0; t < tested; t++)
      for (int b = 0; b < batch.count; b++) {
        const size_t from = static_cast<size_t>(t) * batch.count + b, to = static_cast<size_t>(t) * N + first + b;
        max_z[to] = batch_max[from];
        max_tfce[to] = batch_tfce[from];
        max_cluster[to] = batch_cluster[from];
      }
    if (options->progress != nullptr) options->progress(first + batch.count, N, options->context);
  }

  // The p-values: counts at each voxel, and places among the sorted maxima.
  std::vector<float> pperm(static_cast<size_t>(n)), pfwe(pperm), tfce(pperm), ptfce(pperm), pclust(pperm);
  std::vector<double> sorted_z, sorted_tfce, sorted_cluster;
  for (int t = 0; t < tested; t++) {
    sorted_z.clear();
    sorted_tfce.clear();
    sorted_cluster.clear();
    for (long a = 0; a < N; a++) {
      const size_t at = static_cast<size_t>(t) * N + a;
      if (std::isnan(max_z[at])) continue;
      sorted_z.push_back(max_z[at]);
      sorted_tfce.push_back(max_tfce[at]);
      sorted_cluster.push_back(max_cluster[at]);
    }
    std::sort(sorted_z.begin(), sorted_z.end());
    std::sort(sorted_tfce.begin(), sorted_tfce.end());
    std::sort(sorted_cluster.begin(), sorted_cluster.end());
    const double valid = static_cast<double>(sorted_z.size());
    for (long v = 0; v < n; v++) {
      const size_t at = static_cast<size_t>(t) * n + v;
      const double z = observed[at];
      if (std::isnan(z) || valid == 0.0) {
        pperm[v] = pfwe[v] = tfce[v] = ptfce[v] = pclust[v] = NAN;
        continue;
      }
      pperm[v] = refitted[at] > 0 ? static_cast<float>(static_cast<double>(exceed[at]) / refitted[at]) : NAN;
      pfwe[v] = static_cast<float>(at_least(sorted_z, std::fabs(z)) / valid);
      tfce[v] = observed_tfce[at];
      ptfce[v] = static_cast<float>(at_least(sorted_tfce, std::fabs(static_cast<double>(observed_tfce[at]))) / valid);
      pclust[v] = observed_size[at] > 0 ? static_cast<float>(at_least(sorted_cluster, observed_size[at]) / valid) : 1.0f;
    }
    deliver(out->pperm, t, pperm.data(), n);
    deliver(out->pfwe, t, pfwe.data(), n);
    deliver(out->tfce, t, tfce.data(), n);
    deliver(out->ptfce, t, ptfce.data(), n);
    deliver(out->pclust, t, pclust.data(), n);
    deliver(out->max_z, t, max_z.data() + static_cast<long>(t) * N, N);
    deliver(out->max_tfce, t, max_tfce.data() + static_cast<long>(t) * N, N);
    deliver(out->max_cluster, t, max_cluster.data() + static_cast<long>(t) * N, N);
  }
  if (plan_out != nullptr) *plan_out = plan;
  return 0;
}

}  // namespace

int Zv_meta_permutation_plan_of(const Zv_meta_permutation_model *model, const Zv_meta_permutation_options *options,
                                Zv_meta_permutation_plan *plan, char *why, int size) {
  try {
    Setup setup;
    if (set_up(model, options, &setup, why, size) != 0) return -1;
    if (plan != nullptr) *plan = setup.plan;
    return 0;
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory");
    return -1;
  }
}

int Zv_meta_permutation(const Zv_meta_permutation_model *model, const Zv_meta_permutation_options *options,
                        const Zv_meta_permutation_out *out, Zv_meta_permutation_plan *plan, char *why, int size) {
  if (out == nullptr) {
    innerZv_why(why, size, "The permutation test has nowhere to write");
    return -1;
  }
  try {
    return run(model, options, out, plan, why, size);
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory");
    return -1;
  } catch (const std::length_error &) {
    innerZv_why(why, size, "Insufficient memory");
    return -1;
  }
}

int Zv_meta_permutation_write_null(const char *path, const Zv_meta_permutation_plan *plan,
                                   const Zv_meta_permutation_out *out, char *why, int size) {
  if (path == nullptr || plan == nullptr || out == nullptr || plan->tested < 1 || plan->assignments < 1 ||
      out->max_z == nullptr || out->max_tfce == nullptr || out->max_cluster == nullptr) {
    innerZv_why(why, size, "No null distribution to write");
    return -1;
  }
  for (int t = 0; t < plan->tested; t++)
    if (out->max_z[t] == nullptr || out->max_tfce[t] == nullptr || out->max_cluster[t] == nullptr) {
      innerZv_why(why, size, "No null distribution to write");
      return -1;
    }
  // Saved beside the target and renamed over it, so that a failure costs no
  // previous file.
  Zv_replacement *r = Zv_replace_begin(path);
  FILE *f = r == nullptr ? nullptr : Zv_replace_fopen(r, "w");
  if (f == nullptr) {
    const int error = errno;
    if (r != nullptr) Zv_replace_cancel(r);
    innerZv_why(why, size, "The null distribution '%s' could not be created (%s)", path, innerZv_reason(error));
    return -1;
  }
  fputs("assignment", f);
  for (int t = 0; t < plan->tested; t++) {
    const int j = plan->first_tested + t;
    fprintf(f, ",max_abs_z%d,max_abs_tfce%d,max_cluster%d", j, j, j);
  }
  fputc('\n', f);
  for (long a = 0; a < plan->assignments; a++) {
    fprintf(f, "%ld", a);
    for (int t = 0; t < plan->tested; t++) {
      const double z = out->max_z[t][a];
      if (std::isnan(z))
        fputs(",NA,NA,NA", f);
      else
        fprintf(f, ",%.17g,%.9g,%d", z, static_cast<double>(out->max_tfce[t][a]), out->max_cluster[t][a]);
    }
    fputc('\n', f);
  }
  int error = ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  if (fclose(f) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) {
    Zv_replace_cancel(r);
    innerZv_why(why, size, "The null distribution '%s' could not be written (%s)", path, innerZv_reason(error));
    return -1;
  }
  if (Zv_replace_commit(r) != 0) {
    innerZv_why(why, size, "The null distribution '%s' could not be written (%s)", path, innerZv_reason(errno));
    return -1;
  }
  return 0;
}

double Zv_fwe_critical(long count, const double *maxima, double alpha) {
  if (count < 1 || maxima == nullptr || !(alpha >= 0.0)) return NAN;
  std::vector<double> sorted;
  try {
    for (long a = 0; a < count; a++)
      if (!std::isnan(maxima[a])) sorted.push_back(maxima[a]);
  } catch (const std::bad_alloc &) {
    return NAN;
  }
  const long valid = static_cast<long>(sorted.size());
  if (valid == 0) return NAN;
  // The most maxima c that a p of c / valid <= alpha allows.
  long c = static_cast<long>(std::floor(alpha * static_cast<double>(valid)));
  while (c > 0 && static_cast<double>(c) / static_cast<double>(valid) > alpha) c--;
  while (c < valid && static_cast<double>(c + 1) / static_cast<double>(valid) <= alpha) c++;
  if (c >= valid) return -INFINITY;
  std::nth_element(sorted.begin(), sorted.begin() + c, sorted.end(), std::greater<double>());
  return sorted[static_cast<size_t>(c)];
}
