// Whole-brain meta-analysis maps: at every voxel a random-effects
// meta-regression (any estimator of tau2, z, t or Knapp-Hartung tests), or a
// combination of z scores, on all cores.
//
// Each voxel's studies are gathered from the study volumes, converted where
// the volumes hold standard errors or t statistics, and fitted by
// innerZv_meta_estimate (vovId_meta_model.cpp) or combined by
// innerZv_meta_combine, neither of which touches process-wide state (GSL's
// error handler among it), so the workers share nothing but the job.
#include "vovId_private.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Voxels gathered together from the study volumes: 256 floats of each of the
// 2k volumes fill a few hundred kilobytes, which stay in a core's cache.
constexpr int kBlock = 256;

// Everything one worker writes while fitting, in one allocation made before
// the workers start (so that no worker can fail for want of memory).
struct Scratch {
  float *first;     // studies x kBlock, study-major: effects, t or z
  float *second;    // studies x kBlock: variances or standard errors
  double *x;        // studies x columns: the design rows of the studies that count
  double *y, *v;    // their effects and variances (or z scores)
  double *weights;  // the combination's weights of the studies that count
  innerZv_meta_scratch fit;
};

enum class Task { fit, combine };

struct Job;
using Gather = int (*)(Scratch &, const Job &, int, const double **, innerZv_meta_spread *);

struct Job {
  Task task;
  const Zv_meta_maps_out *out;
  const Zv_meta_combine_out *combined;
  int voxels, studies, columns;
  const float *const *first;
  const float *const *second;  // null when the studies have one image each
  Zv_meta_input input;
  const innerZv_t_conversion *conversion;  // per study, for t statistics
  Gather gather;                            // the studies of a voxel, by input
  const double *design;
  const unsigned char *usable_row;  // 1 when a study's design row is finite
  innerZv_meta_model model;
  innerZv_meta_combination combination;
  const double *weights;  // per study, for Stouffer's z (null: equal)
  const float *mask;
  int needed;  // studies a voxel must have to be fitted
  int blocks;
  std::atomic<int> next_block{0};
  std::atomic<long> voxels_done{0};
};

void put(float *map, long voxel, double value) {
  if (map != nullptr) map[voxel] = static_cast<float>(value);
}

// NaN in every map of results at the voxel (k is written apart, and iter
// where the fit says so).
void set_nan(const Job &job, long voxel) {
  if (job.task == Task::combine) {
    job.combined->z[voxel] = job.combined->p[voxel] = NAN;
    return;
  }
  const Zv_meta_maps_out *out = job.out;
  out->tau2[voxel] = out->q[voxel] = NAN;
  for (float *map : {out->qp, out->i2, out->h2, out->qm, out->qmp, out->df, out->pi_lb, out->pi_ub}) put(map, voxel, NAN);
  for (int j = 0; j < job.columns; j++) {
    out->beta[j][voxel] = out->se[j][voxel] = out->z[j][voxel] = out->p[j][voxel] = NAN;
    if (out->ci_lb != nullptr) out->ci_lb[j][voxel] = NAN;
    if (out->ci_ub != nullptr) out->ci_ub[j][voxel] = NAN;
  }
}

void set_k(const Job &job, long voxel, int k) {
  float *map = job.task == Task::fit ? job.out->k : job.combined->k;
  map[voxel] = static_cast<float>(k);
}

// Fits the voxel whose k counting studies are in s (their design rows at x);
// writes every map there.
void fit_voxel(Scratch &s, const Job &job, int k, const double *x, const innerZv_meta_spread &spread, long voxel) {
  const Zv_meta_maps_out *out = job.out;
  const int p = job.columns;
  innerZv_studies studies{k, p, s.y, s.v, x, p};
  innerZv_meta_result r = innerZv_meta_estimate(studies, job.model, s.fit, &spread);
  if (out->iter != nullptr)
    out->iter[voxel] = r.status == innerZv_meta_status::singular ? NAN : static_cast<float>(r.iterations);
  if (r.status != innerZv_meta_status::ok) {
    set_nan(job, voxel);
    return;
  }
  put(out->tau2, voxel, r.tau2);
  put(out->q, voxel, r.q);
  put(out->qp, voxel, r.qp);
  put(out->i2, voxel, r.i2);
  put(out->h2, voxel, r.h2);
  put(out->qm, voxel, r.qm);
  put(out->qmp, voxel, r.qmp);
  put(out->df, voxel, r.df);
  put(out->pi_lb, voxel, r.pi_lb);
  put(out->pi_ub, voxel, r.pi_ub);
  for (int j = 0; j < p; j++) {
    out->beta[j][voxel] = static_cast<float>(s.fit.beta[j]);
    out->se[j][voxel] = static_cast<float>(s.fit.se[j]);
    out->z[j][voxel] = static_cast<float>(s.fit.statistic[j]);
    out->p[j][voxel] = static_cast<float>(s.fit.p_value[j]);
    if (out->ci_lb != nullptr) out->ci_lb[j][voxel] = static_cast<float>(s.fit.ci_lb[j]);
    if (out->ci_ub != nullptr) out->ci_ub[j][voxel] = static_cast<float>(s.fit.ci_ub[j]);
  }
}

// Gathers the studies that count at voxel j of the block into s.y and s.v,
// converted from what the volumes hold, and points *x at their design rows:
// the design itself while every study counts, else the rows copied into s.x.
// Returns their number, and their variances' spread. A study counts where
// its design row is finite and its t is finite, or its effect finite and its
// variance (standard error) finite and above 0.
template <Zv_meta_input kInput>
int gather(Scratch &s, const Job &job, int j, const double **x, innerZv_meta_spread *spread) {
  const int p = job.columns;
  const size_t row_size = sizeof(double) * static_cast<size_t>(p);
  bool skipped = false;
  double v_min = INFINITY, v_max = 0.0, sum_v = 0.0;
  int k = 0;
  for (int i = 0; i < job.studies; i++) {
    const long at = static_cast<long>(i) * kBlock + j;
    const float first = s.first[at];
    bool counts = job.usable_row[i] && std::isfinite(first);
    double y = first, v = NAN;
    if (kInput == ZV_META_EFFECT_VARIANCE || kInput == ZV_META_EFFECT_SE) {
      const float second = s.second[at];
      v = kInput == ZV_META_EFFECT_SE ? static_cast<double>(second) * second : second;
      counts = counts && std::isfinite(second) && second > 0.0f && v > 0.0;
    } else if (counts) {
      const innerZv_t_conversion &c = job.conversion[i];
      y = c.g(first);
      v = c.v(y);
      counts = std::isfinite(v);
    }
    if (!counts) {
      // The rows before are the design's first k: copied once.
      if (!skipped) memcpy(s.x, job.design, row_size * static_cast<size_t>(k));
      skipped = true;
      continue;
    }
    s.y[k] = y;
    s.v[k] = v;
    v_min = v < v_min ? v : v_min;
    v_max = v > v_max ? v : v_max;
    sum_v += v;
    if (skipped) {
      const double *row = job.design + static_cast<long>(i) * p;
      double *to = s.x + static_cast<long>(k) * p;
      for (int c = 0; c < p; c++) to[c] = row[c];
    }
    k++;
  }
  *x = skipped ? s.x : job.design;
  *spread = {v_min, v_max, k > 0 ? sum_v / k : NAN};
  return k;
}

Gather gather_for(Zv_meta_input input) {
  switch (input) {
    case ZV_META_EFFECT_SE: return gather<ZV_META_EFFECT_SE>;
    case ZV_META_T_ONE_GROUP:
    case ZV_META_T_TWO_GROUPS: return gather<ZV_META_T_ONE_GROUP>;
    default: return gather<ZV_META_EFFECT_VARIANCE>;
  }
}

// Gathers one block of voxels from the study volumes and fits or combines
// each voxel.
void run_block(Scratch &s, const Job &job, int block) {
  long first = static_cast<long>(block) * kBlock;
  int count = static_cast<int>(job.voxels - first < kBlock ? job.voxels - first : kBlock);
  for (int i = 0; i < job.studies; i++) {
    memcpy(s.first + static_cast<long>(i) * kBlock, job.first[i] + first, sizeof(float) * count);
    if (job.second != nullptr)
      memcpy(s.second + static_cast<long>(i) * kBlock, job.second[i] + first, sizeof(float) * count);
  }
  for (int j = 0; j < count; j++) {
    long voxel = first + j;
    if (job.mask != nullptr && !innerZv_in_mask(job.mask[voxel])) {
      set_nan(job, voxel);
      set_k(job, voxel, 0);
      if (job.task == Task::fit && job.out->iter != nullptr) job.out->iter[voxel] = NAN;
      continue;
    }
    int k = 0;
    if (job.task == Task::combine) {
      for (int i = 0; i < job.studies; i++) {
        float z = s.first[static_cast<long>(i) * kBlock + j];
        if (!std::isfinite(z)) continue;
        s.y[k] = z;
        if (job.weights != nullptr) s.weights[k] = job.weights[i];
        k++;
      }
      set_k(job, voxel, k);
      if (k < job.needed) {
        set_nan(job, voxel);
        continue;
      }
      innerZv_meta_combined c =
          innerZv_meta_combine(job.combination, k, s.y, job.weights != nullptr ? s.weights : nullptr);
      job.combined->z[voxel] = static_cast<float>(c.z);
      job.combined->p[voxel] = static_cast<float>(c.p);
      continue;
    }
    const double *x = nullptr;
    innerZv_meta_spread spread;
    k = job.gather(s, job, j, &x, &spread);
    set_k(job, voxel, k);
    if (k < job.needed) {
      set_nan(job, voxel);
      if (job.out->iter != nullptr) job.out->iter[voxel] = NAN;
      continue;
    }
    fit_voxel(s, job, k, x, spread, voxel);
  }
}

// Takes blocks until none is left. The calling thread, worker 0, reports
// progress between its blocks.
void work(Scratch &s, Job &job, Zv_progress_fn progress, void *context) {
  for (;;) {
    int block = job.next_block.fetch_add(1, std::memory_order_relaxed);
    if (block >= job.blocks) return;
    run_block(s, job, block);
    long first = static_cast<long>(block) * kBlock;
    long done = job.voxels - first < kBlock ? job.voxels - first : kBlock;
    long total = job.voxels_done.fetch_add(done, std::memory_order_relaxed) + done;
    if (progress != nullptr) progress(total, job.voxels, context);
  }
}

// One allocation holds a worker's scratch (s.first is its start); false for
// want of memory.
bool make_scratch(int studies, int columns, Scratch *s) {
  long floats = 2L * studies * kBlock;
  long fit = innerZv_meta_scratch_doubles(studies, columns);
  long doubles = static_cast<long>(studies) * columns + 3L * studies + fit;
  char *block = static_cast<char *>(malloc(floats * sizeof(float) + doubles * sizeof(double)));
  if (block == nullptr) return false;
  s->first = reinterpret_cast<float *>(block);
  s->second = s->first + static_cast<long>(studies) * kBlock;
  double *d = reinterpret_cast<double *>(block + floats * static_cast<long>(sizeof(float)));
  s->x = d;
  s->y = s->x + static_cast<long>(studies) * columns;
  s->v = s->y + studies;
  s->weights = s->v + studies;
  s->fit = innerZv_meta_scratch_carve(s->weights + studies, studies, columns);
  return true;
}

// Only the calling thread reports progress; other workers pass none.
void worker_entry(Scratch *s, Job *job) { work(*s, *job, nullptr, nullptr); }

// Runs the job on `threads` workers (0: one per core); false for want of
// memory, with nothing written.
bool run(Job &job, int threads, Zv_progress_fn progress, void *context) {
  job.blocks = static_cast<int>((static_cast<long>(job.voxels) + kBlock - 1) / kBlock);
  if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  if (threads > job.blocks) threads = job.blocks > 0 ? job.blocks : 1;
  std::vector<Scratch> scratch;
  try {
    scratch.resize(static_cast<size_t>(threads));
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (int t = 0; t < threads; t++) {
    if (make_scratch(job.studies, job.columns, &scratch[static_cast<size_t>(t)])) continue;
    for (int u = 0; u < t; u++) free(scratch[static_cast<size_t>(u)].first);
    return false;
  }
  // Workers 1 .. threads-1 run in their own threads; a thread the system
  // refuses leaves its share to the others, with the same results.
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<size_t>(threads));
  } catch (const std::exception &) {
    threads = 1;
  }
  for (int t = 1; t < threads; t++) {
    try {
      pool.emplace_back(worker_entry, &scratch[static_cast<size_t>(t)], &job);
    } catch (const std::exception &) {
      break;
    }
  }
  work(scratch[0], job, progress, context);
  for (std::thread &t : pool) t.join();
  if (progress != nullptr) progress(job.voxels_done.load(), job.voxels, context);
  for (Scratch &s : scratch) free(s.first);
  return true;
}

// Checks the arrays a fit writes; false (with the reason) for a missing one.
bool outputs_present(const Zv_meta_maps_out *out, int columns, char *why, int size) {
  if (out == nullptr || out->tau2 == nullptr || out->q == nullptr || out->k == nullptr || out->beta == nullptr ||
      out->se == nullptr || out->z == nullptr || out->p == nullptr) {
    innerZv_why(why, size, "A map of the meta-analysis has no array to be written to");
    return false;
  }
  for (int j = 0; j < columns; j++)
    if (out->beta[j] == nullptr || out->se[j] == nullptr || out->z[j] == nullptr || out->p[j] == nullptr ||
        (out->ci_lb != nullptr && out->ci_lb[j] == nullptr) || (out->ci_ub != nullptr && out->ci_ub[j] == nullptr)) {
      innerZv_why(why, size, "A map of coefficient %d has no array to be written to", j);
      return false;
    }
  return true;
}

bool volumes_present(int studies, const float *const *volumes) {
  if (volumes == nullptr) return false;
  for (int i = 0; i < studies; i++)
    if (volumes[i] == nullptr) return false;
  return true;
}

// The result of the maps, once run: voxels fitted (tau2 or z not NaN).
int count_fitted(const float *map, int voxels) {
  int fitted = 0;
  for (long v = 0; v < voxels; v++) fitted += !std::isnan(map[v]);
  return fitted;
}

const char kNoMemory[] = "Insufficient memory for the meta-analysis of %d studies";

}  // namespace

int Zv_meta_maps_fit(const Zv_meta_maps_out *out, int voxels, int studies, const float *const *first,
                     const float *const *second, int columns, const double *design, const Zv_meta_options *options,
                     char *why, int size) {
  const Zv_meta_options defaults;
  const Zv_meta_options &o = options != nullptr ? *options : defaults;
  if (voxels < 0 || studies < 1 || columns < 1 || design == nullptr || o.threads < 0 ||
      studies > INT_MAX / kBlock / 2) {
    innerZv_why(why, size, "The meta-analysis of %d studies and %d coefficients over %d voxels is out of range",
                studies, columns, voxels);
    return -1;
  }
  if (!outputs_present(out, columns, why, size)) return -1;
  const bool two_images = o.input == ZV_META_EFFECT_VARIANCE || o.input == ZV_META_EFFECT_SE;
  if (!volumes_present(studies, first) || (two_images && !volumes_present(studies, second))) {
    innerZv_why(why, size, "A study of the meta-analysis has no volume");
    return -1;
  }
  if (o.method < ZV_META_EE || o.method > ZV_META_REML || o.test < ZV_META_TEST_Z || o.test > ZV_META_TEST_KNHA ||
      !(o.level > 0.0 && o.level < 100.0) || o.input < ZV_META_EFFECT_VARIANCE || o.input > ZV_META_T_TWO_GROUPS) {
    innerZv_why(why, size, "The options of the meta-analysis are out of range (method %d, test %d, level %g, input %d)",
                o.method, o.test, o.level, o.input);
    return -1;
  }
  std::vector<innerZv_t_conversion> conversion;
  std::vector<unsigned char> usable;
  std::vector<double> t_critical;
  try {
    usable.resize(static_cast<size_t>(studies));
    t_critical.resize(static_cast<size_t>(studies) + 1);
    if (o.input == ZV_META_T_ONE_GROUP || o.input == ZV_META_T_TWO_GROUPS) {
      const bool one = o.input == ZV_META_T_ONE_GROUP;
      if (one ? o.n == nullptr : o.n1 == nullptr || o.n2 == nullptr) {
        innerZv_why(why, size, "t statistics need the studies' sample sizes (%s)", one ? "n" : "n1 and n2");
        return -1;
      }
      for (int i = 0; i < studies; i++) {
        conversion.push_back(one ? innerZv_t_conversion_one(o.n[i]) : innerZv_t_conversion_two(o.n1[i], o.n2[i]));
        if (!std::isfinite(conversion.back().scale)) {
          innerZv_why(why, size, "Study %d's sample size%s too small for Hedges' correction (%s)", i + 1,
                      one ? " is" : "s are", one ? "n must exceed 2" : "n1 + n2 must exceed 3, each above 0");
          return -1;
        }
      }
    }
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, kNoMemory, studies);
    return -1;
  }
  for (int i = 0; i < studies; i++) {
    bool finite = true;
    for (int j = 0; j < columns; j++) finite = finite && std::isfinite(design[static_cast<long>(i) * columns + j]);
    usable[static_cast<size_t>(i)] = finite ? 1 : 0;
  }

  Job job;
  job.task = Task::fit;
  job.out = out;
  job.combined = nullptr;
  job.voxels = voxels;
  job.studies = studies;
  job.columns = columns;
  job.first = first;
  job.second = two_images ? second : nullptr;
  job.input = o.input;
  job.conversion = conversion.data();
  job.gather = gather_for(o.input);
  job.design = design;
  job.usable_row = usable.data();
  job.model.method = static_cast<innerZv_meta_method>(o.method);
  job.model.test = static_cast<innerZv_meta_test>(o.test);
  job.model.level = o.level;
  innerZv_meta_model_prepare(job.model, t_critical.data(), studies);
  job.combination = innerZv_meta_combination::stouffer;
  job.weights = nullptr;
  job.mask = o.mask;
  job.needed = o.min_studies > columns + 2 ? o.min_studies : columns + 2;
  if (!run(job, o.threads, o.progress, o.context)) {
    innerZv_why(why, size, kNoMemory, studies);
    return -1;
  }
  return count_fitted(out->tau2, voxels);
}

int Zv_meta_maps(const Zv_meta_maps_out *out, int voxels, int studies, const float *const *effects,
                 const float *const *variances, int columns, const double *design, const float *mask,
                 int min_studies, int threads, Zv_progress_fn progress, void *context) {
  if (out == nullptr || voxels < 0 || studies < 1 || columns < 1 || effects == nullptr || variances == nullptr ||
      design == nullptr || threads < 0 || studies > INT_MAX / kBlock / 2)
    return -1;
  if (!outputs_present(out, columns, nullptr, 0) || !volumes_present(studies, effects) ||
      !volumes_present(studies, variances))
    return -1;
  // The maps this form writes, and no others.
  Zv_meta_maps_out classic{};
  classic.tau2 = out->tau2;
  classic.q = out->q;
  classic.k = out->k;
  classic.beta = out->beta;
  classic.se = out->se;
  classic.z = out->z;
  classic.p = out->p;
  classic.iter = out->iter;
  Zv_meta_options options;
  options.mask = mask;
  options.min_studies = min_studies;
  options.threads = threads;
  options.progress = progress;
  options.context = context;
  char why[256];
  int fitted = Zv_meta_maps_fit(&classic, voxels, studies, effects, variances, columns, design, &options, why,
                                sizeof why);
  if (fitted < 0) innerZv_no_memory();
  return fitted;
}

int Zv_meta_combine(const Zv_meta_combine_out *out, int voxels, int studies, const float *const *z,
                    const Zv_meta_combine_options *options, char *why, int size) {
  const Zv_meta_combine_options defaults;
  const Zv_meta_combine_options &o = options != nullptr ? *options : defaults;
  if (out == nullptr || out->z == nullptr || out->p == nullptr || out->k == nullptr) {
    innerZv_why(why, size, "A map of the combination has no array to be written to");
    return -1;
  }
  if (voxels < 0 || studies < 1 || !volumes_present(studies, z) || o.threads < 0 ||
      studies > INT_MAX / kBlock / 2 || (o.method != ZV_META_STOUFFER && o.method != ZV_META_FISHER)) {
    innerZv_why(why, size, "The combination of %d studies over %d voxels is out of range", studies, voxels);
    return -1;
  }
  if (o.weights != nullptr)
    for (int i = 0; i < studies; i++)
      if (!(std::isfinite(o.weights[i]) && o.weights[i] > 0.0)) {
        innerZv_why(why, size, "Study %d's weight is not a positive number (%g)", i + 1, o.weights[i]);
        return -1;
      }
  Job job;
  job.task = Task::combine;
  job.out = nullptr;
  job.combined = out;
  job.voxels = voxels;
  job.studies = studies;
  job.columns = 1;
  job.first = z;
  job.second = nullptr;
  job.input = ZV_META_EFFECT_VARIANCE;
  job.conversion = nullptr;
  job.gather = nullptr;
  job.design = nullptr;
  job.usable_row = nullptr;
  job.combination = o.method == ZV_META_FISHER ? innerZv_meta_combination::fisher : innerZv_meta_combination::stouffer;
  job.weights = o.method == ZV_META_STOUFFER ? o.weights : nullptr;
  job.mask = o.mask;
  job.needed = o.min_studies > 1 ? o.min_studies : 1;
  if (!run(job, o.threads, o.progress, o.context)) {
    innerZv_why(why, size, kNoMemory, studies);
    return -1;
  }
  return count_fitted(out->z, voxels);
}

int Zv_meta_method_parse(const char *name) {
  static const char *const kNames[] = {"EE", "DL", "HE", "HS", "SJ", "PM", "EB", "ML", "REML"};
  if (name == nullptr) return -1;
  if (strcmp(name, "FE") == 0) return ZV_META_EE;
  for (int m = 0; m <= ZV_META_REML; m++)
    if (strcmp(name, kNames[m]) == 0) return m;
  return -1;
}

const char *Zv_meta_method_name(int method) {
  static const char *const kNames[] = {"EE", "DL", "HE", "HS", "SJ", "PM", "EB", "ML", "REML"};
  return method >= ZV_META_EE && method <= ZV_META_REML ? kNames[method] : nullptr;
}

int Zv_meta_test_parse(const char *name) {
  if (name == nullptr) return -1;
  if (strcmp(name, "z") == 0) return ZV_META_TEST_Z;
  if (strcmp(name, "t") == 0) return ZV_META_TEST_T;
  if (strcmp(name, "knha") == 0) return ZV_META_TEST_KNHA;
  return -1;
}
