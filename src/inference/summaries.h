// Inference summaries of finished fits: an approximate F test comparing two
// fits of the same data, and pointwise confidence intervals from a
// prediction with standard errors.  The model API's quarvel_compare_fits
// makes the test (api/compare.cpp); both read only the results of a fit
// record and of a prediction record.
#pragma once

#include <vector>

#include "front/fit_record.h"
#include "front/predict.h"

namespace quarvel {

// The approximate F test of two fits.
struct fit_comparison {
  double numerator_df = 0;    // degrees of freedom of the numerator of the statistic
  double denominator_df = 0;  // degrees of freedom of its denominator
  double f_value = 0;         // the test statistic
  double p_value = 0;         // upper-tail probability of f_value
};

// Pointwise intervals at m points, each array of length m.
struct interval_set {
  std::vector<double> values;  // the predicted values
  std::vector<double> upper;   // value + t * standard error
  std::vector<double> lower;   // value - t * standard error
};

// Compares fits `a` and `b` of the same data through their first and second
// deltas, residual standard deviations and equivalent numbers of parameters,
// and writes the test into `result` (out).  The fit with more equivalent
// parameters supplies the denominator; on a tie `b` does.  Fits with equal
// deltas divide by zero, and the infinite or NaN values go into `result`
// unchanged.
void compare_fits(const fit_record& a, const fit_record& b, fit_comparison& result);

// The t of two-sided pointwise intervals of `coverage` (e.g. 0.95) on df
// degrees of freedom: the Student quantile at 1 - (1 - coverage) / 2 (NaN
// for df not a positive number).
double interval_quantile(double coverage, double df);

// The half width of a pointwise interval at a point whose value has
// standard error se, t from interval_quantile and s the fit's residual
// scale: t se for the value of the surface (a confidence interval), t
// sqrt(s^2 + se^2) for a new observation there (a prediction interval).
double interval_half_width(bool for_new_observation, double t, double s, double se);

// Intervals of pointwise `coverage` (e.g. 0.95) at the first m predictions:
// value -+ t * standard error (confidence intervals), with t from
// interval_quantile on the prediction's look-up degrees of freedom.
// `out` (out) is replaced by three arrays of max(m, 0) entries.  Entries i
// the prediction does not hold (i beyond its values, or beyond its standard
// errors for the limits) are NaN, so nothing is read out of range.  On an
// allocation failure std::bad_alloc propagates and `out` is left unchanged.
void pointwise_intervals(const prediction_record& prediction, int m, double coverage, interval_set& out);

// Frees the three arrays of `set`, leaving them empty.
void interval_set_release(interval_set& set);

}  // namespace quarvel
