#include "inference/summaries.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "inference/distributions.h"

namespace quarvel {

void compare_fits(const fit_record& a, const fit_record& b, fit_comparison& result) {
  const fit_outputs& fa = a.outputs;
  const fit_outputs& fb = b.outputs;
  // 1. The numerator's degrees of freedom from the differences of the deltas.
  const double delta1 = std::fabs(fa.first_delta - fb.first_delta);
  result.numerator_df = delta1 * delta1 / std::fabs(fa.second_delta - fb.second_delta);
  // 2. The larger fit, with more equivalent parameters (b on a tie), gives
  // the denominator.
  const fit_outputs& larger = fa.equivalent_parameters > fb.equivalent_parameters ? fa : fb;
  result.denominator_df = lookup_df(larger);
  // 3. The change in residual sum of squares s^2 * delta1 per numerator
  // degree of freedom, over the larger fit's residual variance.
  const double rss_a = fa.residual_sd * fa.residual_sd * fa.first_delta;
  const double rss_b = fb.residual_sd * fb.residual_sd * fb.first_delta;
  result.f_value = (std::fabs(rss_a - rss_b) / delta1) / (larger.residual_sd * larger.residual_sd);
  // 4. The upper tail, computed as such so that a tiny p-value is not
  // rounded to 0.
  result.p_value = f_upper_probability(result.f_value, result.numerator_df, result.denominator_df);
}

double interval_quantile(double coverage, double df) { return t_quantile(1.0 - (1.0 - coverage) / 2.0, df); }

double interval_half_width(bool for_new_observation, double t, double s, double se) {
  return for_new_observation ? t * std::sqrt(s * s + se * se) : t * se;
}

void pointwise_intervals(const prediction_record& prediction, int m, double coverage, interval_set& out) {
  const std::size_t count = m > 0 ? static_cast<std::size_t>(m) : 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Build into fresh arrays so that `out` is untouched if allocation fails.
  interval_set fresh;
  fresh.values.assign(count, nan);
  fresh.upper.assign(count, nan);
  fresh.lower.assign(count, nan);

  const double t = interval_quantile(coverage, prediction.lookup_df);
  const std::size_t with_value = std::min(count, prediction.values.size());
  const std::size_t with_error = std::min(with_value, prediction.standard_errors.size());
  for (std::size_t i = 0; i < with_value; ++i) fresh.values[i] = prediction.values[i];
  for (std::size_t i = 0; i < with_error; ++i) {
    const double half_width = interval_half_width(false, t, prediction.residual_sd, prediction.standard_errors[i]);
    fresh.upper[i] = fresh.values[i] + half_width;
    fresh.lower[i] = fresh.values[i] - half_width;
  }
  out = std::move(fresh);
}

void interval_set_release(interval_set& set) {
  std::vector<double>().swap(set.values);
  std::vector<double>().swap(set.upper);
  std::vector<double>().swap(set.lower);
}

}  // namespace quarvel
