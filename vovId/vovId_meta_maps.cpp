// Whole-brain meta-analysis maps: a random-effects meta-regression fitted by
// REML at every voxel, on all cores.
//
// At a voxel the model is y_i = x_i'beta + u_i + e_i with u_i ~ N(0, tau2) and
// e_i ~ N(0, v_i). tau2 is found by Fisher scoring in double precision, as the
// library's Zv_reml does, but without any k x k matrix: with W = diag(w),
// w_i = 1 / (tau2 + v_i), B = (X'WX)^-1 and r = y - X B X'Wy,
//   P y      = W r,                       so  y'P^2y = sum (w_i r_i)^2,
//   tr(P)    = sum w_i - tr(B X'W^2X),
//   tr(P^2)  = sum w_i^2 - 2 tr(B X'W^3X) + tr((B X'W^2X)^2),
// which costs O(k p^2) per iteration. The p x p algebra is done here (a
// Cholesky factor and its inverse), so no process-wide state (GSL's error
// handler) is touched from the worker threads.
#include "vovId_private.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Voxels gathered together from the study volumes: 256 floats of each of the
// 2k volumes fill a few hundred kilobytes, which stay in a core's cache.
constexpr int kBlock = 256;
// Fisher scoring stops when the step falls below this fraction of
// tau2 + mean(v), when the step no longer changes tau2, on a cycle of two
// values, or after kMaxIterations steps.
constexpr double kTolerance = 1e-10;
constexpr int kMaxIterations = 1000;
// A Cholesky pivot below this fraction of its diagonal entry means that the
// design is singular among the studies that count at the voxel.
constexpr double kSingular = 1e-10;

// Everything one worker writes while fitting, allocated once before the
// workers start (so that no worker can end the process for want of memory).
struct Scratch {
  float *effect;    // studies x kBlock, study-major
  float *variance;  // studies x kBlock
  double *x;        // studies x columns: the design rows of the studies that count
  double *y, *v, *w, *r;
  double *m1, *m2, *m3, *factor, *inverse, *product;  // columns x columns
  double *xwy, *beta;                                 // columns
};

struct Job {
  const Zv_meta_maps_out *out;
  int voxels, studies, columns;
  const float *const *effects;
  const float *const *variances;
  const double *design;
  const unsigned char *usable_row;  // 1 when a study's design row is finite
  void (*fit)(Scratch &, const Job &, int, long);  // the fitting code for the design
  const float *mask;
  int needed;  // studies a voxel must have to be fitted
  int blocks;
  std::atomic<int> next_block{0};
  std::atomic<long> voxels_done{0};
};

// The p x p algebra takes the column count as a template argument for the
// small designs (P > 0: the loops unroll and the sums stay in registers) and
// as a run-time value otherwise (P = 0).

// Lower Cholesky factor of the symmetric p x p matrix a into l; false when a
// pivot is not clearly positive.
template <int P>
bool cholesky(int p_runtime, const double *a, double *l) {
  const int p = P > 0 ? P : p_runtime;
  for (int j = 0; j < p; j++) {
    double d = a[j * p + j];
    for (int c = 0; c < j; c++) d -= l[j * p + c] * l[j * p + c];
    if (!(d > kSingular * a[j * p + j]) || !std::isfinite(d)) return false;
    double root = std::sqrt(d);
    l[j * p + j] = root;
    for (int i = j + 1; i < p; i++) {
      double s = a[j * p + i];
      for (int c = 0; c < j; c++) s -= l[i * p + c] * l[j * p + c];
      l[i * p + j] = s / root;
    }
  }
  return true;
}

// inverse = (L L')^-1 from the lower factor l; t receives L^-1 on the way.
template <int P>
void cholesky_inverse(int p_runtime, const double *l, double *t, double *inverse) {
  const int p = P > 0 ? P : p_runtime;
  for (int j = 0; j < p; j++) {
    for (int i = 0; i < p; i++) {
      double s = i == j ? 1.0 : 0.0;
      for (int c = j; c < i; c++) s -= l[i * p + c] * t[c * p + j];
      t[i * p + j] = i < j ? 0.0 : s / l[i * p + i];
    }
  }
  for (int i = 0; i < p; i++) {
    for (int j = i; j < p; j++) {
      double s = 0.0;
      for (int c = j; c < p; c++) s += t[c * p + i] * t[c * p + j];
      inverse[i * p + j] = s;
      inverse[j * p + i] = s;
    }
  }
}

// Sums of one weighted fit besides the p x p moments.
struct Sums {
  double w = 0.0, w2 = 0.0, ypy = 0.0;
};

// Weighted fit with the weights in s.w: X'WX into s.m1, B = (X'WX)^-1 into
// s.inverse, beta into s.beta, residuals into s.r. With kMoments, also X'W^2X
// and X'W^3X into s.m2 and s.m3, and into sums the sum of w, of w^2 and of
// (w r)^2 = y'P^2y. False when X'WX is singular.
template <int P, bool kMoments>
bool weighted_fit(Scratch &s, int k, int p_runtime, Sums *sums) {
  const int p = P > 0 ? P : p_runtime;
  constexpr int kSquare = P > 0 ? P * P : 1, kLine = P > 0 ? P : 1;
  double local1[kSquare], local2[kSquare], local3[kSquare], local_y[kLine];
  double *m1 = P > 0 ? local1 : s.m1, *m2 = P > 0 ? local2 : s.m2, *m3 = P > 0 ? local3 : s.m3;
  double *xwy = P > 0 ? local_y : s.xwy;
  for (int e = 0; e < p * p; e++) m1[e] = m2[e] = m3[e] = 0.0;
  for (int a = 0; a < p; a++) xwy[a] = 0.0;
  double sum_w = 0.0, sum_w2 = 0.0;
  for (int i = 0; i < k; i++) {
    const double *xi = s.x + static_cast<long>(i) * p;
    double w1 = s.w[i], w2 = w1 * w1, w3 = w2 * w1, wy = w1 * s.y[i];
    if (kMoments) {
      sum_w += w1;
      sum_w2 += w2;
    }
    for (int a = 0; a < p; a++) {
      xwy[a] += wy * xi[a];
      for (int c = a; c < p; c++) {
        double xx = xi[a] * xi[c];
        m1[a * p + c] += w1 * xx;
        if (kMoments) {
          m2[a * p + c] += w2 * xx;
          m3[a * p + c] += w3 * xx;
        }
      }
    }
  }
  for (int a = 0; a < p; a++)
    for (int c = 0; c <= a; c++) {
      s.m1[a * p + c] = s.m1[c * p + a] = m1[c * p + a];
      if (kMoments) {
        s.m2[a * p + c] = s.m2[c * p + a] = m2[c * p + a];
        s.m3[a * p + c] = s.m3[c * p + a] = m3[c * p + a];
      }
    }
  if (!cholesky<P>(p, s.m1, s.factor)) return false;
  cholesky_inverse<P>(p, s.factor, s.product, s.inverse);
  for (int a = 0; a < p; a++) {
    double b = 0.0;
    for (int c = 0; c < p; c++) b += s.inverse[a * p + c] * xwy[c];
    s.beta[a] = b;
  }
  double ypy = 0.0;
  for (int i = 0; i < k; i++) {
    const double *xi = s.x + static_cast<long>(i) * p;
    double fitted = 0.0;
    for (int a = 0; a < p; a++) fitted += xi[a] * s.beta[a];
    double r = s.y[i] - fitted;
    s.r[i] = r;
    if (kMoments) ypy += (s.w[i] * r) * (s.w[i] * r);
  }
  if (kMoments) {
    sums->w = sum_w;
    sums->w2 = sum_w2;
    sums->ypy = ypy;
  }
  return true;
}

// The Fisher-scoring step for tau2 at the weights in s.w,
// (y'P^2y - tr(P)) / tr(P^2); NaN when X'WX is singular.
template <int P>
double reml_step(Scratch &s, int k, int p_runtime) {
  const int p = P > 0 ? P : p_runtime;
  Sums sums;
  if (!weighted_fit<P, true>(s, k, p, &sums)) return NAN;
  // tr(B M2), tr(B M3) and tr((B M2)^2), with B M2 formed in s.product.
  const double *b = s.inverse;
  double tr_bm2 = 0.0, tr_bm3 = 0.0;
  for (int e = 0; e < p * p; e++) {
    tr_bm2 += b[e] * s.m2[e];
    tr_bm3 += b[e] * s.m3[e];
  }
  for (int a = 0; a < p; a++)
    for (int c = 0; c < p; c++) {
      double t = 0.0;
      for (int d = 0; d < p; d++) t += b[a * p + d] * s.m2[d * p + c];
      s.product[a * p + c] = t;
    }
  double tr_bm2_squared = 0.0;
  for (int a = 0; a < p; a++)
    for (int c = 0; c < p; c++) tr_bm2_squared += s.product[a * p + c] * s.product[c * p + a];
  double trace_p = sums.w - tr_bm2;
  double trace_pp = sums.w2 - 2.0 * tr_bm3 + tr_bm2_squared;
  return (sums.ypy - trace_p) / trace_pp;
}

// REML estimate of tau2 for the k studies in s; NaN when the design is
// singular or a step is not finite.
template <int P>
double reml_tau2(Scratch &s, int k, int p) {
  double mean_y = 0.0, mean_v = 0.0;
  for (int i = 0; i < k; i++) {
    mean_y += s.y[i];
    mean_v += s.v[i];
  }
  mean_y /= k;
  mean_v /= k;
  double ss = 0.0;
  for (int i = 0; i < k; i++) ss += (s.y[i] - mean_y) * (s.y[i] - mean_y);
  double tau2 = ss / (k - 1) - mean_v;
  if (!(tau2 > 0.0)) tau2 = 0.0;
  if (!std::isfinite(tau2)) return NAN;

  double before = NAN;  // tau2 one step earlier, to see a cycle of two
  for (int iteration = 0; iteration < kMaxIterations; iteration++) {
    for (int i = 0; i < k; i++) s.w[i] = 1.0 / (tau2 + s.v[i]);
    double step = reml_step<P>(s, k, p);
    if (!std::isfinite(step)) return NAN;
    // Steps that would leave the admissible range are halved; from the
    // boundary itself halving would only shrink the step to nothing.
    if (tau2 + step < 0.0) {
      if (tau2 == 0.0) break;
      while (tau2 + step < 0.0) step *= 0.5;
    }
    double next = tau2 + step;
    if (next == tau2 || next == before) break;
    before = tau2;
    tau2 = next;
    if (std::fabs(step) <= kTolerance * (tau2 + mean_v)) break;
  }
  return tau2;
}

void set_nan(const Zv_meta_maps_out *out, int columns, long voxel) {
  out->tau2[voxel] = NAN;
  out->q[voxel] = NAN;
  for (int j = 0; j < columns; j++) out->beta[j][voxel] = out->se[j][voxel] = out->z[j][voxel] = out->p[j][voxel] = NAN;
}

// Fits the voxel whose k counting studies are in s; writes every map there.
template <int P>
void fit_voxel(Scratch &s, const Job &job, int k, long voxel) {
  const Zv_meta_maps_out *out = job.out;
  const int p = P > 0 ? P : job.columns;
  out->k[voxel] = static_cast<float>(k);
  if (k < job.needed) {
    set_nan(out, p, voxel);
    return;
  }
  double tau2 = reml_tau2<P>(s, k, p);
  if (std::isnan(tau2)) {
    set_nan(out, p, voxel);
    return;
  }
  // Cochran's Q from the fixed-effect fit, weights 1 / v.
  for (int i = 0; i < k; i++) s.w[i] = 1.0 / s.v[i];
  if (!weighted_fit<P, false>(s, k, p, nullptr)) {
    set_nan(out, p, voxel);
    return;
  }
  double q = 0.0;
  for (int i = 0; i < k; i++) q += s.w[i] * s.r[i] * s.r[i];
  // Coefficients at the estimate.
  for (int i = 0; i < k; i++) s.w[i] = 1.0 / (tau2 + s.v[i]);
  if (!weighted_fit<P, false>(s, k, p, nullptr)) {
    set_nan(out, p, voxel);
    return;
  }
  out->tau2[voxel] = static_cast<float>(tau2);
  out->q[voxel] = static_cast<float>(q);
  for (int j = 0; j < p; j++) {
    double beta = s.beta[j], se = std::sqrt(s.inverse[j * p + j]), z = beta / se;
    out->beta[j][voxel] = static_cast<float>(beta);
    out->se[j][voxel] = static_cast<float>(se);
    out->z[j][voxel] = static_cast<float>(z);
    out->p[j][voxel] = static_cast<float>(2.0 * Zv_pz(-std::fabs(z)));
  }
}

using FitVoxel = void (*)(Scratch &, const Job &, int, long);

// The fitting code for a design of p columns.
FitVoxel fit_for(int p) {
  switch (p) {
    case 1: return fit_voxel<1>;
    case 2: return fit_voxel<2>;
    case 3: return fit_voxel<3>;
    case 4: return fit_voxel<4>;
    default: return fit_voxel<0>;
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
    job.fit(s, job, k, voxel);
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
  long doubles = static_cast<long>(studies) * columns + 4L * studies + 6L * columns * columns + 2L * columns;
  long bytes = floats * static_cast<long>(sizeof(float)) + doubles * static_cast<long>(sizeof(double));
  if (bytes > INT_MAX) Zv_error("Insufficient memory\n");
  char *block = static_cast<char *>(innerZv_malloc(static_cast<int>(bytes), 1));
  Scratch s;
  s.effect = reinterpret_cast<float *>(block);
  s.variance = s.effect + static_cast<long>(studies) * kBlock;
  double *d = reinterpret_cast<double *>(block + floats * static_cast<long>(sizeof(float)));
  auto take = [&d](long n) {
    double *here = d;
    d += n;
    return here;
  };
  s.x = take(static_cast<long>(studies) * columns);
  s.y = take(studies);
  s.v = take(studies);
  s.w = take(studies);
  s.r = take(studies);
  long pp = static_cast<long>(columns) * columns;
  s.m1 = take(pp);
  s.m2 = take(pp);
  s.m3 = take(pp);
  s.factor = take(pp);
  s.inverse = take(pp);
  s.product = take(pp);
  s.xwy = take(columns);
  s.beta = take(columns);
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
  job.fit = fit_for(columns);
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
