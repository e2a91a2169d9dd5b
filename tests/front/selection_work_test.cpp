// The work of the order-statistic selection in a whole fit, counted in key
// comparisons: evenly spaced predictors that arrive sorted (a time index, the
// most common host input) against the same values in shuffled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include "engine/context.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "support/front_calls.h"

namespace quarvel {
namespace {

struct spaced_case {
  const char* name;
  int n;
  double (*value)(int i);
};

// Sizes at which the plain partitioning loop needed thousands of comparisons
// per observation on the sorted values (about 40 when shuffled).
const spaced_case spaced_cases[] = {
    {"integers_1e5", 100000, [](int i) { return double(i); }},
    {"integers_1e6", 1000000, [](int i) { return double(i); }},
    {"integers_2e4", 20000, [](int i) { return double(i); }},
    {"half_steps", 100000, [](int i) { return i + 0.5; }},
    {"even", 100000, [](int i) { return 2.0 * i; }},
    {"binary_fraction", 100000, [](int i) { return i / 1024.0; }},
};

void PrintTo(const spaced_case& c, std::ostream* os) { *os << c.name; }

struct counted_fit {
  long long comparisons = 0;
  std::vector<double> fitted;
};

counted_fit fit_counting(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  const double top = *std::max_element(x.begin(), x.end());
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::sin(12.0 * x[i] / top) + std::fmod(x[i], 3.0);
  fit_record r;
  model_setup(x.data(), y.data(), n, 1, r);
  fit_context ctx(record_settings(r));
  EXPECT_EQ(fit_model(ctx, r), 0);
  counted_fit out;
  out.comparisons = ctx.select_comparisons;
  out.fitted.assign(r.outputs.fitted.begin(), r.outputs.fitted.end());
  model_release(r);
  return out;
}

class SelectionWork : public ::testing::TestWithParam<spaced_case> {};

// Sorted within 3 times the comparisons of shuffled, and the same fit: the
// neighbourhoods are the same sets of observations (the response depends on
// the row only through its value, and the row order on neither).
TEST_P(SelectionWork, SortedCostsLikeShuffled) {
  const spaced_case& c = GetParam();
  std::vector<double> sorted(static_cast<std::size_t>(c.n));
  for (int i = 0; i < c.n; ++i) sorted[static_cast<std::size_t>(i)] = c.value(i);
  std::vector<int> order(sorted.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<double> shuffled(sorted.size());
  for (std::size_t i = 0; i < order.size(); ++i) shuffled[i] = sorted[static_cast<std::size_t>(order[i])];

  const counted_fit a = fit_counting(sorted);
  const counted_fit b = fit_counting(shuffled);
  EXPECT_LE(a.comparisons, 3 * b.comparisons) << a.comparisons / c.n << " per observation sorted, "
                                              << b.comparisons / c.n << " shuffled";
  double worst = 0.0;
  for (std::size_t i = 0; i < order.size(); ++i)
    worst = std::max(worst, std::fabs(a.fitted[static_cast<std::size_t>(order[i])] - b.fitted[i]));
  EXPECT_LE(worst, 1e-12 * 4.0) << "largest difference of the fits";
}

INSTANTIATE_TEST_SUITE_P(EvenlySpaced, SelectionWork, ::testing::ValuesIn(spaced_cases),
                         [](const ::testing::TestParamInfo<spaced_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel
