#include "front/robust.h"

#include <cmath>
#include <vector>

#include "engine/blocks.h"
#include "engine/context.h"
#include "engine/machine.h"
#include "engine/nearest.h"
#include "engine/parallel.h"
#include "engine/workspace.h"

namespace quarvel {

namespace {

bool is_even_count(int n, int h) { return n - h + 1 < h; }

// The median's keys of a(1..n) (n >= 1): the h-th smallest, h = floor(n /
// 2) + 1, returned, and for even n the (h - 1)-th into `lower` (else lower
// is the h-th too).  The passes over the keys go by fixed blocks on the
// threads of ctx's call; the numbers are those of any selection.
double median_keys(fit_context& ctx, int n, vec1<const double> a, double& lower) {
  const int h = floor_to_int(static_cast<double>(n) / 2.0) + 1;
  double upper = 0.0;
  with_section_team(ctx, worker_budget(ctx, static_cast<double>(n)), [&](section_team& team) {
    key_buffer candidates;
    std::vector<int> counts;
    upper = kth_smallest_split(n, h, a, candidates, counts, team);
    lower = is_even_count(n, h) ? kth_smallest_split(n, h - 1, a, candidates, counts, team) : upper;
  });
  return upper;
}

// body(i) for the observations i = 1..n, by blocks (engine/blocks.h) on the
// threads of ctx's call: each observation's value on its own, the same on
// any number of threads.
template <class Body>
void for_observations(fit_context& ctx, std::size_t n, const Body& body) {
  for_blocks(ctx, n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(static_cast<int>(i + 1));
  });
}

}  // namespace

double robustness_scale(int n, double at_h, double below_h) {
  const int h = floor_to_int(static_cast<double>(n) / 2.0) + 1;
  return is_even_count(n, h) ? 3.0 * (at_h + below_h) : 6.0 * at_h;
}

double bisquare_weight(double absolute_residual, double scale) {
  // A vanishing scale leaves every weight 1.
  if (scale < d1mach(1)) return 1.0;
  const double a = absolute_residual;
  if (a > 0.999 * scale) return 0.0;
  if (a > 0.001 * scale) {
    const double u = a / scale;
    return (1.0 - u * u) * (1.0 - u * u);
  }
  return 1.0;
}

void robustness_weights(fit_context& ctx, vec1<const double> residuals, int n, vec1<double> weights) {
  if (n < 1) return;
  const std::size_t un = static_cast<std::size_t>(n);
  // Step 1: the weights array holds the keys.
  for_observations(ctx, un, [&](int i) { weights(i) = std::fabs(residuals(i)); });
  // Step 2: six times the median.
  double lower = 0.0;
  const double upper = median_keys(ctx, n, weights, lower);
  const double c = robustness_scale(n, upper, lower);
  // Steps 3 and 4: bisquare weights of the residuals against the scale.
  for_observations(ctx, un, [&](int i) { weights(i) = bisquare_weight(weights(i), c); });
}

pseudovalue_scale pseudovalue_scale_of(int n, double at_h, double below_h, double weight_total) {
  const int h = floor_to_int(static_cast<double>(n) / 2.0) + 1;
  const double median = is_even_count(n, h) ? (below_h + at_h) / 2.0 : at_h;
  pseudovalue_scale s;
  // The residuals in units of 2^e where the median lies far from 1: the
  // factors depend on the ratios of the residuals to the median alone, and
  // residuals of order 1e-200 (the order-1 responses beside one of order
  // 1e200, in the fit's units) would otherwise have squares that underflow.
  // At ordinary sizes e = 0.
  s.e = median > 0.0 && std::isfinite(median) && !(median >= 0x1p-400 && median <= 0x1p400) ? std::ilogb(median) : 0;
  const double unit_median = std::ldexp(median, -s.e);
  s.c = (6.0 * unit_median) * (6.0 * unit_median) / 5.0;
  // A vanishing scale would divide by zero: every factor is then 1, as the
  // robustness weights treat the same case.
  s.degenerate = s.c < d1mach(1);
  // The combined weights enter relative to the mean prior weight, so that a
  // correction does not depend on the unit of the weights (weights all 1,
  // the mean is 1 and nothing is divided).
  s.mean_weight = weight_total / static_cast<double>(n);
  s.relative = s.mean_weight != 1.0 && s.mean_weight > 0.0 && std::isfinite(s.mean_weight);
  return s;
}

double pseudovalue_factor(const pseudovalue_scale& s, double y, double fitted, double prior, double combined) {
  const double r = std::ldexp(y - fitted, -s.e);
  const double factor = s.degenerate ? 1.0 : 1.0 - r * r * prior / s.c;
  const double root = std::sqrt(s.relative ? combined / s.mean_weight : combined);
  // An observation without combined weight has no correction, whatever its
  // factor (one far beyond the median can have an infinite one).
  return root == 0.0 ? 0.0 * std::copysign(1.0, factor) : root * factor;
}

double pseudovalue(const pseudovalue_scale& s, double scale, double y, double fitted, double combined) {
  return fitted + scale * (s.relative ? combined / s.mean_weight : combined) * (y - fitted);
}

void pseudovalues(fit_context& ctx, int n, vec1<const double> y, vec1<const double> fitted,
                  vec1<const double> prior_weights, vec1<const double> combined_weights, vec1<double> result) {
  if (n < 1) return;
  const std::size_t un = static_cast<std::size_t>(n);
  // Step 1: the absolute residuals under the prior weights.
  for_observations(ctx, un, [&](int i) { result(i) = std::sqrt(prior_weights(i)) * std::fabs(y(i) - fitted(i)); });
  // Steps 2 and 3: their median and the scale of the correction.
  double lower = 0.0;
  const double upper = median_keys(ctx, n, vec1<const double>(result.p, n), lower);
  double weight_total = 0.0;
  for (int i = 1; i <= n; ++i) weight_total += prior_weights(i);
  const pseudovalue_scale s = pseudovalue_scale_of(n, upper, lower, weight_total);
  // Steps 4 and 5: the correction factor of each observation, summed under
  // the root combined weights.
  for_observations(ctx, un, [&](int i) {
    result(i) = pseudovalue_factor(s, y(i), fitted(i), prior_weights(i), combined_weights(i));
  });
  // Step 6: summed from the last element to the first.
  double total = 0.0;
  for (int i = n; i >= 1; --i) total += result(i);
  // Steps 7 and 8: the pseudovalues, normalised by the summed factors.
  const double scale = static_cast<double>(n) / total;
  for_observations(ctx, un, [&](int i) { result(i) = pseudovalue(s, scale, y(i), fitted(i), combined_weights(i)); });
}

}  // namespace quarvel
