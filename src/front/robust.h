// Robustness weights and pseudovalues for iterated bisquare fitting.
// Arrays are 1-based views.  The medians go by blocks on the threads of the
// call's context (engine/context.h), with the numbers of any selection.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

class fit_context;

// weights(i) = bisquare of |residuals(i)| / (6 * median |residual|); all 1.0
// when that scale is below the smallest normalised double.  On the threads
// of ctx's call.
void robustness_weights(fit_context& ctx, vec1<const double> residuals, int n, vec1<double> weights);

// Pseudovalues of a robust fit: the fitted values plus the residuals scaled
// so that a least-squares smooth of the pseudovalues has the residual spread
// of the robust fit.  When the median weighted absolute residual is 0 (more
// than half the residuals vanish) the correction factors are taken as 1.
// The combined weights enter relative to the mean prior weight, so that
// the pseudovalues do not depend on the unit of the weights.  On the
// threads of ctx's call.
void pseudovalues(fit_context& ctx, int n, vec1<const double> y, vec1<const double> fitted,
                  vec1<const double> prior_weights, vec1<const double> combined_weights, vec1<double> result);

// The pieces of both, for fits whose observations lie in several places
// (the order statistics and the sums then come from all of them).
//
// The scale of the bisquare weights of n residuals: six times the median of
// their magnitudes, at_h the h-th smallest (h = floor(n / 2) + 1) and, for
// even n, below_h the (h - 1)-th.
double robustness_scale(int n, double at_h, double below_h);
// The bisquare weight of a residual of that magnitude against the scale;
// 1 when the scale is below the smallest normalised double.
double bisquare_weight(double absolute_residual, double scale);

// The scale of the pseudovalues' corrections: from the median of the n
// values sqrt(prior) |y - fitted| (at_h and below_h as above) and the sum of
// the prior weights.
struct pseudovalue_scale {
  int e = 0;             // the residuals are taken in units of 2^e
  double c = 0.0;        // (6 median)^2 / 5 in those units
  bool degenerate = false;
  bool relative = false;  // the combined weights enter relative to their mean
  double mean_weight = 1.0;
};
pseudovalue_scale pseudovalue_scale_of(int n, double at_h, double below_h, double weight_total);
// An observation's correction factor under its root combined weight; the
// factors of all n observations sum to `total`.
double pseudovalue_factor(const pseudovalue_scale& s, double y, double fitted, double prior, double combined);
// Its pseudovalue, scale being n / total.
double pseudovalue(const pseudovalue_scale& s, double scale, double y, double fitted, double combined);

}  // namespace quarvel
