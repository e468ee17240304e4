// The REML fit of studies with an intercept alone, for several sets of
// effects that share their sampling variances, side by side in the lanes of
// vector registers: the sign flips of a permutation test at one voxel.
//
// Each lane takes the path innerZv_meta_reml (vovId_meta_fit.cpp) takes where
// it keeps the stop of Fisher scoring: the same operations in the same order,
// so that the same bits come out. A lane that leaves that path (a stop the
// scalar fit would not keep as it stands: a cycle, a swing, the cap, sums not
// trusted, a likelihood at 0 that may be higher, a ladder to climb) is
// reported unfitted, and its caller fits it with innerZv_meta_reml, which
// finds the maximum there. The sums over studies run across the lanes at
// once; what is done once per lane and step stays scalar.
//
// With one column of ones, X'WX is sum w, X'W^2X sum w^2 and X'W^3X sum w^3:
// the scalar fit forms each from products by 1.0 and sums from 0.0, which
// leave every value as it is; the lanes form the same values directly, where
// a sum that starts from 0.0 is written out (0.0 + x turns -0.0 into 0.0).
#include "vovId_private.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// The lanes are built for AVX2 alone; innerZv_meta_reml_lanes_available says
// whether the processor has it. No fused multiply-add is used: every
// operation rounds as the scalar fit's does.
#define ZV_LANES __attribute__((target("avx2")))
#define ZV_LANES_INLINE __attribute__((target("avx2"), always_inline)) inline

// The lanes are G AVX2 registers of four doubles side by side, so that the
// sums over studies of one register overlap with the other's; arithmetic goes
// lane by lane.
constexpr int L = innerZv_lanes;
constexpr int G = L / 4;
static_assert(L % 4 == 0, "whole AVX2 registers of four doubles");
typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadMask __attribute__((vector_size(32)));

struct Mask {
  QuadMask q[G];
};
struct Lanes {
  Quad q[G];
  ZV_LANES_INLINE double operator[](int l) const { return q[l / 4][l % 4]; }
  ZV_LANES_INLINE void set(int l, double x) { q[l / 4][l % 4] = x; }
};

#define ZV_LANEWISE(op)                                               \
  ZV_LANES_INLINE Lanes operator op(const Lanes &a, const Lanes &b) { \
    Lanes r;                                                          \
    for (int g = 0; g < G; g++) r.q[g] = a.q[g] op b.q[g];            \
    return r;                                                         \
  }
ZV_LANEWISE(+)
ZV_LANEWISE(-)
ZV_LANEWISE(*)
ZV_LANEWISE(/)
#undef ZV_LANEWISE
#define ZV_LANEWISE_COMPARE(op)                                      \
  ZV_LANES_INLINE Mask operator op(const Lanes &a, const Lanes &b) { \
    Mask r;                                                          \
    for (int g = 0; g < G; g++) r.q[g] = a.q[g] op b.q[g];           \
    return r;                                                        \
  }
ZV_LANEWISE_COMPARE(<)
ZV_LANEWISE_COMPARE(>)
ZV_LANEWISE_COMPARE(==)
#undef ZV_LANEWISE_COMPARE
ZV_LANES_INLINE Mask operator&(const Mask &a, const Mask &b) {
  Mask r;
  for (int g = 0; g < G; g++) r.q[g] = a.q[g] & b.q[g];
  return r;
}
ZV_LANES_INLINE Lanes &operator+=(Lanes &a, const Lanes &b) { return a = a + b; }
ZV_LANES_INLINE Lanes &operator*=(Lanes &a, const Lanes &b) { return a = a * b; }

ZV_LANES_INLINE Lanes splat(double x) {
  Lanes r;
  for (int g = 0; g < G; g++) r.q[g] = Quad{x, x, x, x};
  return r;
}
ZV_LANES_INLINE Lanes load(const double *p) {
  Lanes r;
  for (int g = 0; g < G; g++) r.q[g] = reinterpret_cast<Quad>(_mm256_loadu_pd(p + 4 * g));
  return r;
}
ZV_LANES_INLINE void store(double *p, const Lanes &v) {
  for (int g = 0; g < G; g++) _mm256_storeu_pd(p + 4 * g, reinterpret_cast<__m256d>(v.q[g]));
}
ZV_LANES_INLINE Lanes square_root(const Lanes &x) {
  Lanes r;
  for (int g = 0; g < G; g++) r.q[g] = reinterpret_cast<Quad>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x.q[g])));
  return r;
}
// Bit l set where lane l of m is set.
ZV_LANES_INLINE int bits(const Mask &m) {
  int b = 0;
  for (int g = 0; g < G; g++) b |= _mm256_movemask_pd(reinterpret_cast<__m256d>(m.q[g])) << (4 * g);
  return b;
}
ZV_LANES_INLINE Mask finite(const Lanes &x) { return (x - x) == (x - x); }

// The scalar fit's rules, as that fit states them.
constexpr double kTolerance = 1e-10;
constexpr double kGap = 1e-8;
constexpr int kMaxIterations = 1000;
constexpr int kWideningSwings = 8;
constexpr double kTrustedSpread = 1e6;
constexpr double kSingular = 1e-10;
constexpr double kTie = 1e-9;
constexpr double kUnbalanced = 0.5;

inline bool trusted(const innerZv_lane_voxel &vx, double tau2) {
  return tau2 + vx.v_max <= kTrustedSpread * (tau2 + vx.v_min);
}

// The scalar fit's model_gap: how far the quadratic model of the likelihood
// rises beyond tau2.
inline double model_gap(double tau2, double step, double trace_pp) {
  double move = tau2 + step >= 0.0 ? step : -tau2;
  return 0.5 * trace_pp * (step * move - 0.5 * move * move);
}

// One lane's Fisher scoring, as the scalar fit's Scoring.
struct Lane {
  bool scoring = false;  // still stepping
  bool stopped = false;  // settled, or at the boundary: a stop the fit may keep
  double tau2 = 0.0, before = NAN, last = 0.0;
  int swings = 0;
  double rising = -INFINITY, falling = INFINITY, gap = NAN;
  bool toward_zero = false, bends_up = false;
};

// The weighted fit of every lane from its sums m1 = sum w and xwy = sum w y:
// (X'WX)^-1 through the Cholesky factor of one entry, the coefficient, and a
// study's fitted value (0.0 + 1.0 beta); `fits` where the factor holds.
struct Weighted {
  Lanes root, inverse, beta, fitted;
  int fits;  // bit l for lane l
};
ZV_LANES_INLINE Weighted weighted(Lanes m1, Lanes xwy) {
  Weighted f;
  f.fits = bits((m1 > splat(kSingular) * m1) & finite(m1));
  f.root = square_root(m1);
  Lanes t = splat(1.0) / f.root;
  f.inverse = splat(0.0) + t * t;
  f.beta = splat(0.0) + f.inverse * xwy;
  f.fitted = splat(0.0) + f.beta;
  return f;
}

// The slope's derivative of lane l at the fit held in w and r (k x L).
double slope_derivative(int k, int l, const double *w, const double *r, double inverse, double trace_pp) {
  double c = 0.0, uwu = 0.0;
  for (int i = 0; i < k; i++) {
    double wi = w[i * L + l], u = wi * r[i * L + l], wu = wi * u;
    uwu += wu * u;
    c += wu;
  }
  double cbc = 0.0 + c * inverse * c;
  return 0.5 * trace_pp - (uwu - cbc);
}

}  // namespace

bool innerZv_meta_reml_lanes_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void innerZv_lane_voxel_prepare(innerZv_lane_voxel *vx, int k, const double *v, double *w0) {
  vx->k = k;
  vx->v = v;
  vx->w0 = w0;
  vx->v_min = INFINITY;
  vx->v_max = 0.0;
  vx->mean_v = 0.0;
  for (int i = 0; i < k; i++) {
    vx->mean_v += v[i];
    vx->v_min = v[i] < vx->v_min ? v[i] : vx->v_min;
    vx->v_max = vx->v_max < v[i] ? v[i] : vx->v_max;
  }
  vx->mean_v /= k;
  // Cochran's fit at tau2 = 0: its weights, their balance and its factor,
  // which no effect changes.
  double sum_w = 0.0, sum_w2 = 0.0;
  for (int i = 0; i < k; i++) {
    w0[i] = 1.0 / v[i];
    sum_w += w0[i];
    sum_w2 += w0[i] * w0[i];
  }
  const bool unbalanced = sum_w * sum_w < kUnbalanced * k * sum_w2;
  const bool fits = sum_w > kSingular * sum_w && std::isfinite(sum_w);
  const double root = std::sqrt(sum_w), t = 1.0 / root;
  vx->inverse0 = fits ? 0.0 + t * t : NAN;
  vx->log_det0 = fits ? 2.0 * (0.0 + std::log(root)) : NAN;
  vx->usable = k > 1 && trusted(*vx, 0.0) && fits && !unbalanced;
}

long innerZv_meta_reml_lanes_doubles(int k) { return 2L * k * L; }

ZV_LANES void innerZv_meta_reml_lanes(const innerZv_lane_voxel &vx, const double *y, double *work, double *tau2_out,
                                      double *z_out, bool *fitted) {
  for (int l = 0; l < L; l++) {
    fitted[l] = false;
    tau2_out[l] = z_out[l] = NAN;
  }
  if (!vx.usable) return;
  const int k = vx.k;
  double *w = work, *r = work + static_cast<long>(k) * L;

  // The start: max(0, var(y) - mean(v)).
  Lanes mean = splat(0.0);
  for (int i = 0; i < k; i++) mean += load(y + i * L);
  mean = mean / splat(static_cast<double>(k));
  Lanes ss = splat(0.0);
  for (int i = 0; i < k; i++) {
    Lanes d = load(y + i * L) - mean;
    ss += d * d;
  }
  Lanes start = ss / splat(static_cast<double>(k - 1)) - splat(vx.mean_v);
  Lane lane[L];
  for (int l = 0; l < L; l++) {
    double at = start[l] > 0.0 ? start[l] : 0.0;
    lane[l].scoring = std::isfinite(at);
    lane[l].tau2 = lane[l].scoring ? at : 0.0;
  }

  // Fisher scoring, every lane until it stops.
  for (int iteration = 1; iteration <= kMaxIterations; iteration++) {
    bool any = false;
    Lanes tau2 = splat(0.0);
    for (int l = 0; l < L; l++) {
      if (lane[l].scoring && !trusted(vx, lane[l].tau2)) lane[l].scoring = false;
      any = any || lane[l].scoring;
      tau2.set(l, lane[l].tau2);
    }
    if (!any) break;
    Lanes sw = splat(0.0), sw2 = sw, sw3 = sw, swy = sw;
    for (int i = 0; i < k; i++) {
      Lanes wi = splat(1.0) / (tau2 + splat(vx.v[i])), w2 = wi * wi;
      store(w + i * L, wi);
      sw += wi;
      sw2 += w2;
      sw3 += w2 * wi;
      swy += wi * load(y + i * L);
    }
    const Weighted fit = weighted(sw, swy);
    Lanes ypy = splat(0.0);
    for (int i = 0; i < k; i++) {
      Lanes ri = load(y + i * L) - fit.fitted;
      store(r + i * L, ri);
      Lanes u = load(w + i * L) * ri;
      ypy += u * u;
    }
    const Lanes tr_bm2 = splat(0.0) + fit.inverse * sw2, tr_bm3 = splat(0.0) + fit.inverse * sw3;
    const Lanes trace_p = sw - tr_bm2;
    const Lanes trace_pp = sw2 - splat(2.0) * tr_bm3 + (splat(0.0) + tr_bm2 * tr_bm2);
    const Lanes steps = (ypy - trace_p) / trace_pp;
    const int finite_step = bits(finite(steps));
    for (int l = 0; l < L; l++) {
      Lane &s = lane[l];
      if (!s.scoring) continue;
      if (!((fit.fits >> l) & 1) || !((finite_step >> l) & 1)) {
        s.scoring = false;
        continue;
      }
      double step = steps[l];
      const double at = s.tau2;
      if (step > 0.0) s.rising = s.rising < at ? at : s.rising;
      if (step < 0.0) s.falling = at < s.falling ? at : s.falling;
      const double lane_trace_pp = trace_pp[l], lane_inverse = fit.inverse[l];
      s.gap = model_gap(at, step, lane_trace_pp);
      s.toward_zero = at + step < 0.0;
      auto stop = [&]() {
        s.scoring = false;
        s.stopped = true;
        s.bends_up = s.toward_zero && -0.5 * step * lane_trace_pp <
                                          slope_derivative(k, l, w, r, lane_inverse, lane_trace_pp) * vx.v_min;
      };
      if (at + step < 0.0) {
        if (at == 0.0) {
          stop();
          continue;
        }
        while (at + step < 0.0) step *= 0.5;
      }
      double next = at + step;
      if (next == at) {
        stop();
        continue;
      }
      if (next == s.before) {
        s.scoring = false;
        continue;
      }
      s.swings = step * s.last < 0.0 && std::fabs(step) > std::fabs(s.last) ? s.swings + 1 : 0;
      s.last = step;
      s.before = at;
      s.tau2 = next;
      if (std::fabs(step) <= kTolerance * (next + vx.mean_v) && s.gap <= kGap) {
        stop();
        continue;
      }
      if (s.swings >= kWideningSwings) s.scoring = false;
    }
  }

  // The stops the scalar fit keeps without a ladder.
  bool any = false;
  for (int l = 0; l < L; l++) {
    Lane &s = lane[l];
    if (s.scoring) s.stopped = false;  // the cap
    double slack = 1e-9 * (s.tau2 + vx.v_min);
    s.stopped = s.stopped && s.gap <= kGap && s.rising <= s.tau2 + slack && s.falling >= s.tau2 - slack &&
                trusted(vx, s.tau2) && !s.bends_up;
    any = any || s.stopped;
  }
  if (!any) return;

  // Cochran's fit at tau2 = 0 and the fit at the estimate, side by side:
  // the sums of each, then the residuals of each, with the likelihood's sum
  // of logs where some lane's estimate is above 0.
  Lanes tau2 = splat(0.0);
  for (int l = 0; l < L; l++) tau2.set(l, lane[l].tau2);
  Lanes xwy0 = splat(0.0), m10 = xwy0, m1 = xwy0, xwy = xwy0;
  for (int i = 0; i < k; i++) {
    const Lanes yi = load(y + i * L), wi = splat(1.0) / (tau2 + splat(vx.v[i]));
    store(w + i * L, wi);
    xwy0 += splat(vx.w0[i]) * yi;
    m10 += splat(vx.w0[i]);
    m1 += wi;
    xwy += wi * yi;
  }
  const Lanes fitted0 = splat(0.0) + (splat(0.0) + splat(vx.inverse0) * xwy0);
  const Weighted fit = weighted(m1, xwy);
  // The fit at 0 as the scalar fit makes it, for estimates put on the boundary.
  const Weighted fit0 = weighted(m10, xwy0);
  const Lanes z0 = fit0.beta / square_root(fit0.inverse);
  Lanes q = splat(0.0), rss = q, product = splat(1.0);
  long exponent[L] = {};
  bool interior = false;
  for (int l = 0; l < L; l++) interior = interior || (lane[l].stopped && lane[l].tau2 > 0.0);
  for (int i = 0; i < k; i++) {
    const Lanes yi = load(y + i * L), r0 = yi - fitted0, ri = yi - fit.fitted;
    q += splat(vx.w0[i]) * r0 * r0;
    rss += load(w + i * L) * ri * ri;
    if (!interior) continue;
    product *= splat(1.0) + tau2 / splat(vx.v[i]);
    if (bits((product < splat(0x1p500)) & (product > splat(0x1p-500))) != (1 << L) - 1)
      for (int l = 0; l < L; l++)
        if (!(product[l] < 0x1p500 && product[l] > 0x1p-500)) {
          int e;
          product.set(l, std::frexp(product[l], &e));
          exponent[l] += e;
        }
  }
  const int kept = fit.fits & bits(finite(q));
  const Lanes z = fit.beta / square_root(fit.inverse);
  for (int l = 0; l < L; l++) {
    const Lane &s = lane[l];
    if (!s.stopped || !((kept >> l) & 1)) continue;
    if (s.tau2 > 0.0) {
      double logs = std::log(product[l]) + static_cast<double>(exponent[l]) * M_LN2;
      double log_det = 2.0 * (0.0 + std::log(fit.root[l]));
      double difference = -0.5 * (logs + log_det - vx.log_det0 + rss[l] - q[l]);
      if (std::isnan(difference) || difference < -kTie) continue;
      // Steps toward 0 that stopped short of it where the likelihood at 0 is
      // not lower: the estimate is the boundary itself.
      if (s.toward_zero && difference <= 0.0) {
        if (!((fit0.fits >> l) & 1)) continue;
        fitted[l] = true;
        tau2_out[l] = 0.0;
        z_out[l] = z0[l];
        continue;
      }
    }
    fitted[l] = true;
    tau2_out[l] = s.tau2;
    z_out[l] = z[l];
  }
}

#else

bool innerZv_meta_reml_lanes_available() { return false; }
void innerZv_lane_voxel_prepare(innerZv_lane_voxel *vx, int k, const double *v, double *w0) {
  vx->k = k;
  vx->v = v;
  vx->w0 = w0;
  vx->usable = false;
}
long innerZv_meta_reml_lanes_doubles(int k) { return 2L * k * innerZv_lanes; }
void innerZv_meta_reml_lanes(const innerZv_lane_voxel &, const double *, double *, double *tau2, double *z,
                             bool *fitted) {
  for (int l = 0; l < innerZv_lanes; l++) {
    fitted[l] = false;
    tau2[l] = z[l] = NAN;
  }
}

#endif
