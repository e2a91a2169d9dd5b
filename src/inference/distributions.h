// Distribution functions for inference from finished fits: log-gamma, the
// regularised incomplete beta function and its inverse, the F distribution
// function and its upper tail, the Student t quantile and a quick normal quantile.
//
// Every routine is a pure function of its arguments.  Apart from log_gamma,
// whose fixed answer for huge arguments covers +-infinity, arguments that are
// not finite (NaN or +-infinity) give NaN at once, so no iteration can run on
// a value that never settles; each iteration also has a fixed step cap.
#pragma once

namespace quarvel {

// log Gamma(x) by rational Chebyshev approximations on (0, 12] and the
// asymptotic series above 12.  The argument is taken by reference (by
// address, like the engine routines) and only read.
// Returns 1.79e308 for x <= 0 and for x > 2.55e305 (including +-infinity),
// -log(x) for 0 < x <= 2.22e-16, and NaN for NaN.
double log_gamma(const double& x);

// The regularised incomplete beta function I_x(a, b), by its continued
// fraction (evaluated on the tail where it converges fast).
// Returns 0 for x <= 0 and 1 for x >= 1 (x finite), NaN when any argument is
// not finite or, for 0 < x < 1, when a <= 0 or b <= 0.  The fraction stops at
// relative change <= 2^-52 or after `incomplete_beta_step_cap` terms, when
// the last convergent is used.
double incomplete_beta(double x, double a, double b);

// Most terms of the continued fraction of incomplete_beta.  It needs most
// near the centre of the distribution, about 2200 terms for a = b = 1e7 and
// 4700 for a = b = 1e8, so the cap is reached only for shapes beyond that.
constexpr int incomplete_beta_step_cap = 10000;

// P(F <= q) for an F distribution with df1 and df2 degrees of freedom:
// I_{q df1 / (q df1 + df2)}(df1 / 2, df2 / 2).  0 for q <= 0; NaN when an
// argument is not finite.
double f_probability(double q, double df1, double df2);

// P(F > q), the upper tail, computed directly as
// I_{df2 / (df2 + q df1)}(df2 / 2, df1 / 2) rather than as 1 - P(F <= q):
// a small tail then keeps its relative accuracy however small it is (the
// difference rounds every tail below about 1e-16 to 0).  The argument is
// formed from df2 / df1 so that q df1 cannot overflow.  1 for q <= 0, 0 for
// q = +infinity (and where the tail underflows); NaN when q is NaN or a
// degree of freedom is not positive and finite.
double f_upper_probability(double q, double df1, double df2);

// Approximate standard normal quantile of p (absolute error below 4.5e-4 on
// (0, 1)), odd about p = 0.5.  Returns 0 at p = 0.5, -infinity at p = 0,
// +infinity at p = 1 and NaN outside [0, 1] or for NaN.
double normal_quantile_quick(double p);

// Starting value for the inverse of I_x(a, b) = p: the normal approximation
// mean + sd * normal_quantile_quick(p) of the Beta(a, b) distribution,
// clamped to [0, 1].  NaN when an argument is not finite or p lies outside
// [0, 1].
double inverse_beta_start(double p, double a, double b);

// x in [0, 1] with I_x(a, b) = p: brackets the root by steps of 0.05 from
// inverse_beta_start, then takes at most 5 bisection and 40 regula falsi
// steps.  Returns p itself for p = 0 or p = 1; otherwise NaN when an
// argument is not finite, p lies outside [0, 1], a <= 0 or b <= 0, or the
// bracketing fails to enclose p (it cannot for valid arguments).
// Accuracy: the iterations stop at |I_x - p| < 2^-51, so for p near 0 the
// relative error of x grows as p shrinks; and where the distribution is much
// narrower than the 0.05 bracketing step (large shapes), the 40 regula falsi
// steps can end short of convergence in the far tails.
double inverse_incomplete_beta(double p, double a, double b);

// Quantile of Student's t distribution with df degrees of freedom, from
// inverse_incomplete_beta(|2p - 1|, 1/2, df/2).  Signed by p > 0.5; gives
// -0 at p = 0.5, -infinity at p = 0, +infinity at p = 1 and NaN when p or df
// is not finite, p lies outside [0, 1] or df <= 0.  Within a few parts in
// 1e9 for df in [1, 1000] and p in [0.0005, 0.9995], and up to df = 1e5 for
// p in [0.005, 0.995]; beyond those (df < 1, or far tails with df of 5000 and
// more) the capped iterations of the inverse limit the accuracy.
double t_quantile(double p, double df);

}  // namespace quarvel
