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

}  // namespace quarvel
