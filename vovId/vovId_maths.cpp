// Statistics: descriptive statistics, effect sizes, tests and random integers.
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "vovId_private.h"

namespace {

// Random-integer state: the last seed handed to srand, the entropy record
// (phase, then a 24-byte pool of accumulated time, accumulated clock, refresh
// counter and four zero bytes, all little-endian) and the pool cursor, which
// starts at the pool's end so that the first draw refreshes the pool.
constexpr int kPoolSize = 24;

struct EntropyRecord {
  uint32_t phase;
  unsigned char pool[kPoolSize];
};

int32_t innerZv_runif_int_reseed_a = 0;
EntropyRecord innerZv_runif_int_reseed_e = {};
int innerZv_runif_int_reseed_p = kPoolSize;

void store_le(unsigned char *at, uint64_t value, int bytes) {
  for (int b = 0; b < bytes; b++) at[b] = static_cast<unsigned char>(value >> (8 * b));
}

uint64_t load_le(const unsigned char *at, int bytes) {
  uint64_t value = 0;
  for (int b = 0; b < bytes; b++) value |= static_cast<uint64_t>(at[b]) << (8 * b);
  return value;
}

// Adds delta to the little-endian field of `bytes` bytes at `at` (wrapping)
// and returns the new value.
uint64_t add_le(unsigned char *at, int bytes, uint64_t delta) {
  uint64_t value = load_le(at, bytes) + delta;
  store_le(at, value, bytes);
  return value;
}

// Hedges' factor pieces in single precision: h = nu / 2 and
// lgamma(h) - lgamma(h - 1/2).
inline float half_df(float nu) { return 0.5f * nu; }
inline float loggamma_step(float h) { return Zv_loggamma(h) - Zv_loggamma(h - 0.5f); }

// The reseeding step before every rand(): refreshes the pool when the cursor
// reaches its end, mixes the next byte into the seed and calls srand.
// Returns the new seed.
int innerZv_runif_int_reseed() {
  EntropyRecord &e = innerZv_runif_int_reseed_e;
  uint32_t seed = static_cast<uint32_t>(innerZv_runif_int_reseed_a);
  if (innerZv_runif_int_reseed_p == kPoolSize) {
    switch (e.phase) {
      case 0: {
        uint64_t accumulated = add_le(e.pool, 8, static_cast<uint64_t>(static_cast<int64_t>(time(nullptr))));
        seed ^= static_cast<uint32_t>(accumulated);
        break;
      }
      case 1:
        add_le(e.pool + 8, 8, static_cast<uint64_t>(static_cast<int64_t>(clock())));
        break;
      default:
        add_le(e.pool + 16, 4, 1);
        break;
    }
    e.phase = (e.phase + 1) % 3;
    innerZv_runif_int_reseed_p = 0;
  }
  uint32_t byte = e.pool[innerZv_runif_int_reseed_p++];
  seed = ((seed * 257u) | 1u) + byte;
  innerZv_runif_int_reseed_a = static_cast<int32_t>(seed);
  srand(seed);
  return innerZv_runif_int_reseed_a;
}

// A whole number held in a double as an int; NaN and values beyond the int
// range (possible only for meaningless arguments) give INT_MIN.
inline int range_int(double v) { return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<int>(v) : INT_MIN; }

// One digit group of a random integer: 0..999 from rand(), reseeding before
// every call.
int digit_group() {
  const float scale = 1.0f / 2147483648.0f;
  float u;
  do {
    innerZv_runif_int_reseed();
    u = static_cast<float>(rand()) * scale * 1001.0f;
  } while (u >= 1000.0f);
  return innerZv_trunc_int(u);
}


// Fraction of an ascending reference sample lying strictly below x, found by
// bisection: the complementary p-value of x.
template <typename T>
float fraction_below(T x, int n, const T *reference) {
  // An empty sample has no value below x.
  if (n <= 0) return 0.0f;
  if (reference[0] >= x) return 0.0f;
  if (x > reference[n - 1]) return 1.0f;
  int lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (reference[mid] < x)
      lo = mid;
    else
      hi = mid;
  }
  return static_cast<float>(hi) / static_cast<float>(n);
}

// Benjamini-Hochberg adjustment as R's p.adjust(method = "BH") computes it:
// with the m values that are not NaN in decreasing order, the value of rank
// i (m down to 1) becomes min(1, the running minimum of m / i * p), in that
// order of operations; with m <= 1 the values are returned as they are.
template <typename Real>
int adjust_bh(int n, const Real *p, Real *adjusted) {
  if (n < 0 || (n > 0 && (p == nullptr || adjusted == nullptr))) return -1;
  struct Entry {
    double p;
    int at;
  };
  Entry *entries = static_cast<Entry *>(malloc(sizeof(Entry) * (n > 0 ? n : 1)));
  if (entries == nullptr) return -1;
  int m = 0;
  for (int i = 0; i < n; i++)
    if (!std::isnan(p[i])) entries[m++] = Entry{static_cast<double>(p[i]), i};
  // Equal values end with the same adjusted value whatever their order.
  std::sort(entries, entries + m,
            [](const Entry &a, const Entry &b) { return a.p > b.p || (a.p == b.p && a.at < b.at); });
  double running = INFINITY;
  for (int k = 0; k < m; k++) {
    double q = m <= 1 ? entries[k].p : static_cast<double>(m) / (m - k) * entries[k].p;
    if (q < running) running = q;
    adjusted[entries[k].at] = static_cast<Real>(m <= 1 ? q : std::min(1.0, running));
  }
  for (int i = 0; i < n; i++)
    if (std::isnan(p[i])) adjusted[i] = p[i];
  free(entries);
  return m;
}

}  // namespace

float Zv_abs(float x) { return fabsf(x); }

float Zv_log1p(float x) { return log1pf(x); }

float Zv_round(float x) {
  // Double keeps 0.49999997 + 0.5 from rounding up to 1.
  double d = x;
  return static_cast<float>(d > 0 ? floor(d + 0.5) : ceil(d - 0.5));
}

float Zv_loggamma(float x) {
  const double xd = x;
  const double shifted = xd + 4.5;
  const float x1 = x + 1.0f, x2 = x + 2.0f, x3 = x + 3.0f, x4 = x + 4.0f, x5 = x + 5.0f;
  double series = 76.18009173 / xd;
  series = series + 1.0;
  series = series - 86.50532033 / x1;
  series = series + 24.01409822 / x2;
  series = series - 1.231739516 / x3;
  series = series + 0.00120858003 / x4;
  series = series - 5.36382e-6 / x5;
  return static_cast<float>((xd - 0.5) * log(shifted) - shifted + log(2.50662827465 * series));
}

float Zv_mean(int n, float *values) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) sum += values[i];
  return static_cast<float>(sum / n);
}

float Zv_var_knowing_mean(int n, float *values, float mean) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    float deviation = values[i] - mean;
    float square = deviation * deviation;
    sum += square;
  }
  return static_cast<float>(sum / (n - 1));
}

float Zv_var(int n, float *values) { return Zv_var_knowing_mean(n, values, Zv_mean(n, values)); }

float Zv_sd_knowing_mean(int n, float *values, float mean) { return sqrtf(Zv_var_knowing_mean(n, values, mean)); }

float Zv_sd(int n, float *values) { return sqrtf(Zv_var(n, values)); }

float Zv_float2complp(float x, int n, float *reference) { return fraction_below(x, n, reference); }

float Zv_int2complp(int x, int n, int *reference) { return fraction_below(x, n, reference); }

float Zv_unbias_d(float d, float nu) {
  float h = half_df(nu);
  float j = expf(loggamma_step(h)) / sqrtf(h);
  return d * j;
}

float Zv_rebias_d(float d, float nu) {
  float h = half_df(nu);
  return d * sqrtf(h) * expf(-loggamma_step(h));
}

float Zv_d_from_t_one(float t, float n) { return Zv_unbias_d(static_cast<float>(t * sqrt(1.0 / n)), n - 1.0f); }

float Zv_d_from_t_two(float t, float n1, float n2) {
  return Zv_unbias_d(static_cast<float>(t * sqrt(1.0 / n1 + 1.0 / n2)), n1 + n2 - 2.0f);
}

float Zv_t_from_d_one(float d, float n) { return Zv_rebias_d(d, n - 1.0f) * sqrtf(n); }

double Zv_hedges_j(double nu) {
  if (!(nu > 1.0)) return NAN;
  // Gamma(nu/2) / Gamma((nu-1)/2) = sqrt(pi) / B((nu-1)/2, 1/2), whose
  // logarithm Rmath forms without the cancellation of two large log-gammas.
  return std::exp(0.5 * std::log(M_PI) - lbeta((nu - 1.0) / 2.0, 0.5) - 0.5 * std::log(nu / 2.0));
}

innerZv_t_conversion innerZv_t_conversion_one(double n) {
  if (!(n > 2.0)) return {NAN, NAN, NAN};
  return {Zv_hedges_j(n - 1.0) * std::sqrt(1.0 / n), 1.0 / n, 1.0 / (2.0 * n)};
}

innerZv_t_conversion innerZv_t_conversion_two(double n1, double n2) {
  if (!(n1 > 0.0 && n2 > 0.0 && n1 + n2 > 3.0)) return {NAN, NAN, NAN};
  double base = 1.0 / n1 + 1.0 / n2;
  return {Zv_hedges_j(n1 + n2 - 2.0) * std::sqrt(base), base, 1.0 / (2.0 * (n1 + n2))};
}

double Zv_g_from_t_one(double t, double n, double *variance) {
  innerZv_t_conversion c = innerZv_t_conversion_one(n);
  double g = c.g(t);
  if (variance != nullptr) *variance = c.v(g);
  return g;
}

double Zv_g_from_t_two(double t, double n1, double n2, double *variance) {
  innerZv_t_conversion c = innerZv_t_conversion_two(n1, n2);
  double g = c.g(t);
  if (variance != nullptr) *variance = c.v(g);
  return g;
}

float Zv_t_from_d_two(float d, float n1, float n2) {
  return static_cast<float>(Zv_rebias_d(d, n1 + n2 - 2.0f) / sqrt(1.0 / n1 + 1.0 / n2));
}

float Zv_pooled_sd(float n1, float sd1, float n2, float sd2) {
  double s1 = sd1, s2 = sd2;
  return static_cast<float>(
      sqrt(((n1 - 1.0) * (s1 * s1) + (n2 - 1.0) * (s2 * s2)) / (static_cast<double>(n1) + n2 - 2.0)));
}

void Zv_truncnorm2pseudobinom(float *out, float mu, float sigma, float lo, float hi) {
  float alpha = (lo - mu) / sigma;
  float beta = (hi - mu) / sigma;
  double phi_alpha = Zv_dz(alpha), phi_beta = Zv_dz(beta);
  double mass = Zv_pz(beta) - Zv_pz(alpha);
  if (mass < 1e-5) {
    out[0] = -1.0f;
    return;
  }
  double r = (phi_alpha - phi_beta) / mass;
  double mean = mu + static_cast<double>(sigma) * r;
  double width = hi - lo;  // formed in single precision, then widened
  double p = (mean - lo) / width;
  out[0] = static_cast<float>(p);
  double s = sigma;
  double variance = s * s * (1.0 + (alpha * phi_alpha - beta * phi_beta) / mass - r * r);
  out[1] = static_cast<float>(variance / (width * width * p * (1.0 - p)));
}

double Zv_power_t2n_test_from_t_thr(double n1, double n2, double d, double t_thr) {
  double effect = Zv_abs(static_cast<float>(d));
  double ncp = effect / sqrt(1.0 / n1 + 1.0 / n2);
  return 1.0 - Zv_pnt(t_thr, n1 + n2 - 2.0, ncp);
}

double Zv_power_t2n_test_from_t_thr(double n, double d, double t_thr) {
  double effect = Zv_abs(static_cast<float>(d));
  double ncp = effect / sqrt(1.0 / n);
  return 1.0 - Zv_pnt(t_thr, n - 1.0, ncp);
}

double Zv_binom_test(double x, double n, double p) {
  const int trials = innerZv_trunc_int(Zv_round(static_cast<float>(n)));
  const int successes = innerZv_trunc_int(Zv_round(static_cast<float>(x)));
  if (p == 0.0) return successes == 0 ? 1.0 : 0.0;
  if (p == 1.0) return successes == trials ? 1.0 : 0.0;
  const double dx = Zv_dbinom(successes, trials, p);
  const double m = trials * p;
  if (successes == m) return 1.0;
  const double threshold = dx * 1.0000001;
  // The count of outcomes no more likely than x on the other side of the
  // mean is found by bisection. Over [ceil(m), N] the probabilities strictly
  // decrease and over [0, floor(m)] they strictly increase, and neighbours
  // differ by a factor of at least 1 + 1/(N + 1), far above Rmath's rounding,
  // so the outcomes within the threshold form one contiguous end of the range
  // and the count equals that of testing every outcome.
  // The far tail is Rmath's upper-tail probability: 1 - P(X <= k) cancels
  // when P(X <= k) is near 1 (0 successes in 100 at p = 0.5 lost half of
  // the p-value).
  if (successes < m) {
    int first = range_int(ceil(m)), end = trials + 1;  // first outcome within the threshold
    if (first < 0) first = 0;
    while (first < end) {
      int mid = first + (end - first) / 2;
      if (Zv_dbinom(mid, trials, p) <= threshold)
        end = mid;
      else
        first = mid + 1;
    }
    int y = first <= trials ? trials + 1 - first : 0;
    return Zv_pbinom(successes, trials, p) + pbinom(trials - y, trials, p, 0, 0);
  }
  int lo = 0, end = range_int(floor(m)) + 1;  // first outcome beyond the threshold
  if (end < 0) end = 0;
  while (lo < end) {
    int mid = lo + (end - lo) / 2;
    if (Zv_dbinom(mid, trials, p) <= threshold)
      lo = mid + 1;
    else
      end = mid;
  }
  int y = lo;
  return Zv_pbinom(y - 1, trials, p) + pbinom(successes - 1, trials, p, 0, 0);
}

int Zv_runif_int(int n) {
  // No draw is ever accepted for n < 1: the loop below would never end.
  if (n < 1) Zv_error("Random integers are drawn from 1 to n, and n must be at least 1 (n is %d)", n);
  const float span = static_cast<float>(static_cast<long long>(n) + 2);
  const float limit = static_cast<float>(static_cast<long long>(n) + 1);
  float x;
  do {
    int g1 = digit_group();
    int g2 = digit_group();
    int g3 = digit_group();
    int k = g1 * 1000000 + g2 * 1000 + g3;
    x = static_cast<float>(k) / 1e9f * span + 1.0f;
  } while (x >= limit);
  if (x < 1.0f) x = 1.0f;
  if (x > static_cast<float>(n)) x = static_cast<float>(n);
  return innerZv_trunc_int(x);
}

int Zv_p_adjust_bh(int n, const double *p, double *adjusted) { return adjust_bh(n, p, adjusted); }

int Zv_p_adjust_bh(int n, const float *p, float *adjusted) { return adjust_bh(n, p, adjusted); }
