// Statistics: distribution functions and score conversions over Rmath.
#include <Rmath.h>

#include "vovId_private.h"

namespace {

// Flags of the Rmath calls, named for readability.
constexpr int kLower = 1;
constexpr int kUpper = 0;
constexpr int kPlain = 0;
constexpr int kLog = 1;

}  // namespace

double Zv_dz(double z) { return dnorm4(z, 0.0, 1.0, kPlain); }
double Zv_pz(double z) { return pnorm5(z, 0.0, 1.0, kLower, kPlain); }
double Zv_pz_log(double z) { return pnorm5(z, 0.0, 1.0, kLower, kLog); }
double Zv_qz(double p) { return qnorm5(p, 0.0, 1.0, kLower, kPlain); }
double Zv_pt(double t, double df) { return pt(t, df, kLower, kPlain); }
double Zv_qt(double p, double df) { return qt(p, df, kLower, kPlain); }
double Zv_pf(double x, double df1, double df2, int log_p) { return pf(x, df1, df2, kLower, log_p); }
double Zv_pchisq(double x, double df) { return pchisq(x, df, kLower, kPlain); }
double Zv_qchisq(double p, double df, int log_p) { return qchisq(p, df, kLower, log_p); }
double Zv_pnt(double t, double df, double ncp) { return pnt(t, df, ncp, kLower, kPlain); }
double Zv_dbinom(double x, double n, double p) { return dbinom(x, n, p, kPlain); }
double Zv_pbinom(double x, double n, double p) { return pbinom(x, n, p, kLower, kPlain); }

// The conversions go through the log of the lower-tail probability so that
// very negative scores keep their precision. For large positive scores that
// logarithm rounds to 0 and the quantile would be +Inf; there the log of the
// upper-tail probability carries the information, and it is mapped back
// through the upper-tail quantile. Wherever the lower-tail log probability is
// not 0 the result is that of the lower-tail chain.
double Zv_chisq2z(double x, double df) {
  double l = pchisq(x, df, kLower, kLog);
  if (l == 0.0) return qnorm5(pchisq(x, df, kUpper, kLog), 0.0, 1.0, kUpper, kLog);
  return qnorm5(l, 0.0, 1.0, kLower, kLog);
}

double Zv_t2z(double t, double df) {
  double l = pt(t, df, kLower, kLog);
  if (l == 0.0) return qnorm5(pt(t, df, kUpper, kLog), 0.0, 1.0, kUpper, kLog);
  return qnorm5(l, 0.0, 1.0, kLower, kLog);
}

double Zv_z2t(double z, double df) {
  double l = pnorm5(z, 0.0, 1.0, kLower, kLog);
  if (l == 0.0) return qt(pnorm5(z, 0.0, 1.0, kUpper, kLog), df, kUpper, kLog);
  return qt(l, df, kLower, kLog);
}
