// Whole-brain meta-analysis maps: a random-effects meta-regression fitted by
// REML at every voxel, on all cores.
//
// Each voxel's studies are gathered from the study volumes and fitted by
// innerZv_meta_reml (vovId_meta_fit.cpp), which touches no process-wide state
// (GSL's error handler among it), so the workers share nothing but the job.
#include "vovId_private.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Voxels gathered together from the study volumes: 256 floats of each of the
// 2k volumes fill a few hundred kilobytes, which stay in a core's cache.
constexpr int kBlock = 256;
// Everything one worker writes while fitting, allocated once before the
// workers start (so that no worker can end the process for want of memory).
struct Scratch {
  float *effect;    // studies x kBlock, study-major
  float *variance;  // studies x kBlock
  double *x;        // studies x columns: the design rows of the studies that count
  double *y, *v;    // their effects and variances
  innerZv_meta_scratch fit;
};

struct Job {
  const Zv_meta_maps_out *out;
  int voxels, studies, columns;
  const float *const *effects;
  const float *const *variances;
  const double *design;
  const unsigned char *usable_row;  // 1 when a study's design row is finite
  const float *mask;
  int needed;  // studies a voxel must have to be fitted
  int blocks;
  std::atomic<int> next_block{0};
  std::atomic<long> voxels_done{0};
};

// NaN in every map of results at the voxel (k and iter are written apart).
void set_nan(const Zv_meta_maps_out *out, int columns, long voxel) {
  out->tau2[voxel] = NAN;
  out->q[voxel] = NAN;
  for (int j = 0; j < columns; j++) out->beta[j][voxel] = out->se[j][voxel] = out->z[j][voxel] = out->p[j][voxel] = NAN;
}

// Fits the voxel whose k counting studies are in s; writes every map there.
void fit_voxel(Scratch &s, const Job &job, int k, long voxel) {
  const Zv_meta_maps_out *out = job.out;
  const int p = job.columns;
  out->k[voxel] = static_cast<float>(k);
  if (k < job.needed) {
    set_nan(out, p, voxel);
    if (out->iter != nullptr) out->iter[voxel] = NAN;
    return;
  }
  innerZv_studies studies{k, p, s.y, s.v, s.x, p};
  innerZv_meta_fit fit = innerZv_meta_reml(studies, s.fit);
  if (out->iter != nullptr)
    out->iter[voxel] = fit.status == innerZv_meta_status::singular ? NAN : static_cast<float>(fit.iterations);
  if (fit.status != innerZv_meta_status::ok) {
    set_nan(out, p, voxel);
    return;
  }
  out->tau2[voxel] = static_cast<float>(fit.tau2);
  out->q[voxel] = static_cast<float>(fit.q);
  for (int j = 0; j < p; j++) {
    double beta = s.fit.beta[j], se = std::sqrt(s.fit.inverse[j * p + j]), z = beta / se;
    out->beta[j][voxel] = static_cast<float>(beta);
    out->se[j][voxel] = static_cast<float>(se);
    out->z[j][voxel] = static_cast<float>(z);
    out->p[j][voxel] = static_cast<float>(2.0 * Zv_pz(-std::fabs(z)));
  }
}

// Gathers one block of voxels from the study volumes and fits each voxel.
void run_block(Scratch &s, const Job &job, int block) {
  long first = static_cast<long>(block) * kBlock;
  int count = static_cast<int>(job.voxels - first < kBlock ? job.voxels - first : kBlock);
  int p = job.columns;
  for (int i = 0; i < job.studies; i++) {
    memcpy(s.effect + static_cast<long>(i) * kBlock, job.effects[i] + first, sizeof(float) * count);
    memcpy(s.variance + static_cast<long>(i) * kBlock, job.variances[i] + first, sizeof(float) * count);
  }
  for (int j = 0; j < count; j++) {
    long voxel = first + j;
    if (job.mask != nullptr && !innerZv_in_mask(job.mask[voxel])) {
      set_nan(job.out, p, voxel);
      job.out->k[voxel] = 0.0f;
      if (job.out->iter != nullptr) job.out->iter[voxel] = NAN;
      continue;
    }
    int k = 0;
    for (int i = 0; i < job.studies; i++) {
      float e = s.effect[static_cast<long>(i) * kBlock + j], v = s.variance[static_cast<long>(i) * kBlock + j];
      if (!(job.usable_row[i] && std::isfinite(e) && std::isfinite(v) && v > 0.0f)) continue;
      s.y[k] = e;
      s.v[k] = v;
      memcpy(s.x + static_cast<long>(k) * p, job.design + static_cast<long>(i) * p, sizeof(double) * p);
      k++;
    }
    fit_voxel(s, job, k, voxel);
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

// One allocation holds a worker's scratch; the caller frees s.effect.
Scratch make_scratch(int studies, int columns) {
  long floats = 2L * studies * kBlock;
  long fit = innerZv_meta_scratch_doubles(studies, columns);
  long doubles = static_cast<long>(studies) * columns + 2L * studies + fit;
  long bytes = floats * static_cast<long>(sizeof(float)) + doubles * static_cast<long>(sizeof(double));
  if (bytes > INT_MAX) Zv_error("Insufficient memory\n");
  char *block = static_cast<char *>(innerZv_malloc(static_cast<int>(bytes), 1));
  Scratch s;
  s.effect = reinterpret_cast<float *>(block);
  s.variance = s.effect + static_cast<long>(studies) * kBlock;
  double *d = reinterpret_cast<double *>(block + floats * static_cast<long>(sizeof(float)));
  s.x = d;
  s.y = s.x + static_cast<long>(studies) * columns;
  s.v = s.y + studies;
  s.fit = innerZv_meta_scratch_carve(s.v + studies, studies, columns);
  return s;
}

// Only the calling thread reports progress; other workers pass none.
void worker_entry(Scratch *s, Job *job) { work(*s, *job, nullptr, nullptr); }

}  // namespace

int Zv_meta_maps(const Zv_meta_maps_out *out, int voxels, int studies, const float *const *effects,
                 const float *const *variances, int columns, const double *design, const float *mask,
                 int min_studies, int threads, Zv_progress_fn progress, void *context) {
  if (out == nullptr || voxels < 0 || studies < 1 || columns < 1 || effects == nullptr || variances == nullptr ||
      design == nullptr || threads < 0 || studies > INT_MAX / kBlock / 2)
    return -1;
  if (out->tau2 == nullptr || out->q == nullptr || out->k == nullptr || out->beta == nullptr ||
      out->se == nullptr || out->z == nullptr || out->p == nullptr)
    return -1;
  for (int j = 0; j < columns; j++)
    if (out->beta[j] == nullptr || out->se[j] == nullptr || out->z[j] == nullptr || out->p[j] == nullptr) return -1;
  for (int i = 0; i < studies; i++)
    if (effects[i] == nullptr || variances[i] == nullptr) return -1;

  unsigned char *usable = Zv_malloc_unsigned_char(studies);
  for (int i = 0; i < studies; i++) {
    bool finite = true;
    for (int j = 0; j < columns; j++) finite = finite && std::isfinite(design[static_cast<long>(i) * columns + j]);
    usable[i] = finite ? 1 : 0;
  }

  Job job;
  job.out = out;
  job.voxels = voxels;
  job.studies = studies;
  job.columns = columns;
  job.effects = effects;
  job.variances = variances;
  job.design = design;
  job.usable_row = usable;
  job.mask = mask;
  job.needed = min_studies > columns + 2 ? min_studies : columns + 2;
  job.blocks = static_cast<int>((static_cast<long>(voxels) + kBlock - 1) / kBlock);

  if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  if (threads > job.blocks) threads = job.blocks > 0 ? job.blocks : 1;

  Scratch *scratch = static_cast<Scratch *>(innerZv_malloc(threads, static_cast<int>(sizeof(Scratch))));
  for (int t = 0; t < threads; t++) scratch[t] = make_scratch(studies, columns);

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
      pool.emplace_back(worker_entry, &scratch[t], &job);
    } catch (const std::exception &) {
      break;
    }
  }
  work(scratch[0], job, progress, context);
  for (std::thread &t : pool) t.join();
  if (progress != nullptr) progress(job.voxels_done.load(), voxels, context);
  for (int t = 0; t < threads; t++) free(scratch[t].effect);
  free(scratch);
  free(usable);

  int fitted = 0;
  for (long v = 0; v < voxels; v++) fitted += !std::isnan(out->tau2[v]);
  return fitted;
}
