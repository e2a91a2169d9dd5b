#include "front/fit_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "engine/parallel.h"
#include "engine/workspace.h"
#include "front/fit_record.h"
#include "support/contexts.h"
#include "support/front_calls.h"
#include "support/reference_loess.h"
#include "support/scoped_setting.h"
#include "support/option_words.h"

namespace quarvel {
namespace {

using testing::make_smooth_data;
using testing::reference_local_fit;
using testing::smooth_data;

fit_record make_record(const std::vector<double>& x, const std::vector<double>& y, int n, int p) {
  fit_record r;
  model_setup(x.data(), y.data(), n, p, r);
  return r;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(FitRecord, SetupCopiesDataAndSetsDefaults) {
  smooth_data d = make_smooth_data(50, 2, 0.1, 1);
  const std::vector<double> x0 = d.x, y0 = d.y;
  fit_record r = make_record(d.x, d.y, 50, 2);
  EXPECT_EQ(r.inputs.prior_weights, large_vector<double>(50, 1.0));
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(r.model.parametric[j], 0);
    EXPECT_EQ(r.model.square_dropped[j], 0);
  }
  EXPECT_EQ(r.tree.cut_dimensions.size(), 200u);
  EXPECT_EQ(r.tree.vertex_values.size(), 3u * 200u);
  EXPECT_EQ(r.control.trace_mode, trace_kind::wait_to_decide);
  ASSERT_EQ(fit_model(r), 0);
  model_release(r);
  EXPECT_EQ(std::memcmp(x0.data(), d.x.data(), x0.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(y0.data(), d.y.data(), y0.size() * sizeof(double)), 0);
  smooth_data d250 = make_smooth_data(250, 1, 0.1, 2);
  fit_record big = make_record(d250.x, d250.y, 250, 1);
  EXPECT_EQ(big.tree.cut_values.size(), 250u);
}

TEST(FitDriver, TrimmedScaleOfOneToTen) {
  std::vector<double> x(20), y(10);
  for (int i = 0; i < 10; ++i) {
    x[size_t(i)] = i + 1;
    x[size_t(10 + i)] = std::fmod(3.7 * i, 5.0);
    y[size_t(i)] = i;
  }
  fit_record r = make_record(x, y, 10, 2);
  ASSERT_EQ(fit_model(r), 0);
  EXPECT_EQ(r.outputs.predictor_scales[0], std::sqrt(6.0));
  EXPECT_EQ(r.outputs.predictor_scales[1], testing::trimmed_scales(x, 10, 2)[1]);
}

// Long columns are sorted by radix passes over the bits of their values; the
// scales must be exactly those of a comparison sort of the same column.
struct scale_column_case {
  const char* name;
  int n;
  double (*value)(int i, int n);
};

const scale_column_case scale_column_cases[] = {
    // Signs and magnitudes over many binades, in scrambled order.
    {"mixed_signs_and_binades", 5000,
     [](int i, int) { return (i % 3 == 0 ? -1.0 : 1.0) * std::ldexp(1.0 + (i * 7919 % 1000) / 1000.0, i % 61 - 30); }},
    // Many ties, signed zeros among them.
    {"ties_and_signed_zeros", 4000,
     [](int i, int) { return i % 7 == 0 ? (i % 2 ? -0.0 : 0.0) : static_cast<double>((i * 37) % 11 - 5); }},
    // A narrow range: the high bytes of every value agree (passes skipped).
    {"narrow_range", 3000, [](int i, int) { return 1000.0 + std::ldexp(static_cast<double>((i * 613) % 3000), -40); }},
    // Descending, with subnormal values at the low end.
    {"descending_with_subnormals", 2048,
     [](int i, int n) { return i > n - 200 ? std::ldexp(static_cast<double>(n - i), -1070) : n - i + 0.25; }},
    // Either side of the length from which the radix passes are used.
    {"length_1023", 1023, [](int i, int) { return std::sin(i * 0.37) * 1e3; }},
    {"length_1024", 1024, [](int i, int) { return std::sin(i * 0.37) * 1e3; }},
};

void PrintTo(const scale_column_case& c, std::ostream* os) { *os << c.name; }

class LongColumnScale : public ::testing::TestWithParam<scale_column_case> {};

TEST_P(LongColumnScale, EqualsTheScaleOfAComparisonSort) {
  const scale_column_case& c = GetParam();
  const int n = c.n;
  std::vector<double> x(static_cast<size_t>(2 * n)), y(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    x[size_t(i)] = c.value(i, n);
    x[size_t(n + i)] = std::fmod(0.618 * i, 1.0);
    y[size_t(i)] = std::cos(0.01 * i);
  }
  fit_record r = make_record(x, y, n, 2);
  ASSERT_EQ(fit_model(r), 0);
  const std::vector<double> expected = testing::trimmed_scales(x, n, 2);
  EXPECT_EQ(r.outputs.predictor_scales[0], expected[0]);
  EXPECT_EQ(r.outputs.predictor_scales[1], expected[1]);
}

INSTANTIATE_TEST_SUITE_P(Columns, LongColumnScale, ::testing::ValuesIn(scale_column_cases),
                         [](const ::testing::TestParamInfo<scale_column_case>& info) { return info.param.name; });

// The radix passes run by blocks on several threads: every block count gives
// bitwise the order of a comparison sort that puts -0 before +0 (the one
// order of the values' bits), and leaves the column as it was.
class RadixSortByBlocks : public ::testing::TestWithParam<scale_column_case> {};

TEST_P(RadixSortByBlocks, EveryBlockCountGivesTheOneOrder) {
  const scale_column_case& c = GetParam();
  const std::size_t n = static_cast<std::size_t>(c.n);
  std::vector<double> column(n);
  for (int i = 0; i < c.n; ++i) column[size_t(i)] = c.value(i, c.n);
  const std::vector<double> given = column;
  std::vector<double> expected = column;
  std::sort(expected.begin(), expected.end(),
            [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  for (int blocks : {1, 2, 3, 7, 13}) {
    SCOPED_TRACE(blocks);
    std::vector<double> a(n, 7.0), b(n, 7.0);
    fit_context ctx(testing::with_threads(blocks));
    const double* sorted = sort_ascending(ctx, column.data(), n, a.data(), b.data(), blocks);
    ASSERT_TRUE(sorted == a.data() || sorted == b.data());
    EXPECT_EQ(std::memcmp(sorted, expected.data(), n * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(column.data(), given.data(), n * sizeof(double)), 0);
  }
}

// A long column of random bits (every pass made, the blocks of uneven
// lengths) and one of a single repeated value (every pass skipped).
const scale_column_case radix_block_cases[] = {
    {"random_bits_100003", 100003,
     [](int i, int) {
       std::uint64_t u = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
       u ^= u >> 29;
       u = (u & 0x7fefffffffffffffull) | (static_cast<std::uint64_t>(i & 1) << 63);  // finite, either sign
       double v;
       std::memcpy(&v, &u, sizeof v);
       return v;
     }},
    {"one_value_5000", 5000, [](int, int) { return -3.25; }},
};

INSTANTIATE_TEST_SUITE_P(Columns, RadixSortByBlocks, ::testing::ValuesIn(scale_column_cases),
                         [](const ::testing::TestParamInfo<scale_column_case>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Long, RadixSortByBlocks, ::testing::ValuesIn(radix_block_cases),
                         [](const ::testing::TestParamInfo<scale_column_case>& info) { return info.param.name; });

// The order of one predictor's observations (the sorted passes of a fit of
// one predictor): by value, equal values (-0 and +0 among them) in
// observation order, against a stable comparison sort, on the caller's
// thread and on several (blocks of observations and of buckets).
class SortOrder : public ::testing::TestWithParam<scale_column_case> {};

TEST_P(SortOrder, IsTheStableOrderOfTheValuesOnEveryThreadCount) {
  const scale_column_case& c = GetParam();
  const std::size_t n = static_cast<std::size_t>(c.n);
  std::vector<double> column(n);
  for (int i = 0; i < c.n; ++i) column[size_t(i)] = c.value(i, c.n);
  std::vector<int> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return column[size_t(a)] < column[size_t(b)]; });
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    fit_context ctx(testing::with_threads(threads, true));
    ctx.thresholds.min_parallel_work = 0.0;
    std::vector<int> order(n, -1);
    std::vector<double> sorted(n, 7.0);
    sort_order(ctx, column.data(), n, order.data(), sorted.data());
    EXPECT_EQ(order, expected);
    for (std::size_t s = 0; s < n; ++s) ASSERT_EQ(std::memcmp(&sorted[s], &column[size_t(order[s])], sizeof(double)), 0);
  }
}

// Beside the columns above: values crowding one end of their range (a
// bucket of most of them), the extremes of the doubles, a long uniform
// column of ties.
const scale_column_case order_cases[] = {
    {"crowded_end_20000", 20000, [](int i, int) { return i % 97 == 0 ? 1e6 * i : std::ldexp(1.0, -(i % 1000)); }},
    {"extremes_3000", 3000,
     [](int i, int) {
       const double big = std::numeric_limits<double>::max();
       return i % 5 == 0 ? big : i % 5 == 1 ? -big : i % 5 == 2 ? std::numeric_limits<double>::denorm_min() : i * 1.5;
     }},
    {"uniform_ties_300000", 300000,
     [](int i, int) { return static_cast<double>((static_cast<long long>(i) * 7919) % 1000) / 1000.0; }},
};

INSTANTIATE_TEST_SUITE_P(Columns, SortOrder, ::testing::ValuesIn(scale_column_cases),
                         [](const ::testing::TestParamInfo<scale_column_case>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(More, SortOrder, ::testing::ValuesIn(order_cases),
                         [](const ::testing::TestParamInfo<scale_column_case>& info) { return info.param.name; });

TEST(FitDriver, SinglePredictorIsNotScaled) {
  smooth_data d = make_smooth_data(40, 1, 0.1, 3);
  fit_record r = make_record(d.x, d.y, 40, 1);
  ASSERT_EQ(fit_model(r), 0);
  EXPECT_EQ(r.outputs.predictor_scales[0], 1.0);
  // The saved box is that of the unscaled predictor.
  const double lo = *std::min_element(d.x.begin(), d.x.end());
  const double hi = *std::max_element(d.x.begin(), d.x.end());
  EXPECT_EQ(r.tree.bounding_box[0], lo - 0.005 * (hi - lo));
}

TEST(FitDriver, ParametricPredictorsGoToTheBackInReverseOrder) {
  const int n = 200, p = 4;
  smooth_data d = make_smooth_data(n, p, 0.1, 4);
  // Spread the predictors differently so that their boxes differ.
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) d.x[size_t(j * n + i)] = d.x[size_t(j * n + i)] * (j + 1) + 10 * j;
  fit_record r = make_record(d.x, d.y, n, p);
  r.model.parametric[0] = 1;
  r.model.parametric[2] = 1;
  ASSERT_EQ(fit_model(r), 0);
  const int expected_order[4] = {1, 3, 2, 0};
  for (int k = 0; k < p; ++k) {
    const int j = expected_order[k];
    const double s = r.outputs.predictor_scales[size_t(j)];
    double lo = 1e300, hi = -1e300;
    for (int i = 0; i < n; ++i) {
      lo = std::min(lo, d.x[size_t(j * n + i)] / s);
      hi = std::max(hi, d.x[size_t(j * n + i)] / s);
    }
    const double margin = 0.005 * (hi - lo);
    EXPECT_EQ(r.tree.bounding_box[size_t(k)], lo - margin) << "position " << k;
    EXPECT_EQ(r.tree.bounding_box[size_t(p + k)], hi + margin) << "position " << k;
  }
  // Only the two nonparametric predictors are cut.
  for (int c = 0; c < r.tree.tree_sizes[3]; ++c) EXPECT_LE(r.tree.cut_dimensions[size_t(c)], 2);
  EXPECT_GT(r.tree.tree_sizes[3], 1);
}

struct validation_case {
  const char* name;
  int p;
  int degree;
  int dropped_first;
  int parametric_all;
  int status;
};

void PrintTo(const validation_case& c, std::ostream* os) { *os << c.name; }

class FitValidation : public ::testing::TestWithParam<validation_case> {};

TEST_P(FitValidation, StatusAndTheOutputsOfARefusedFit) {
  const validation_case& c = GetParam();
  smooth_data d = make_smooth_data(60, c.p, 0.1, 5);
  fit_record r = make_record(d.x, d.y, 60, c.p);
  r.model.degree = c.degree;
  r.model.square_dropped[0] = c.dropped_first;
  for (int j = 0; j < c.p && c.parametric_all; ++j) r.model.parametric[j] = 1;
  std::fill(r.outputs.fitted.begin(), r.outputs.fitted.end(), -7.0);
  EXPECT_EQ(fit_model(r), c.status);
  if (c.status != 0) {
    EXPECT_EQ(r.outputs.operator_trace, 0.0);
    EXPECT_EQ(r.outputs.first_delta, 0.0);
    EXPECT_EQ(r.outputs.robust_weights, large_vector<double>(60, 1.0));
    EXPECT_EQ(r.outputs.fitted, large_vector<double>(60, -7.0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitValidation,
    ::testing::Values(validation_case{"degree1_dropped_square", 2, 1, 1, 0, 1},
                      validation_case{"degree1_dropped_square_one_predictor", 1, 1, 1, 0, 1},
                      validation_case{"degree2_one_predictor_dropped", 1, 2, 1, 0, 2},
                      validation_case{"degree2_two_predictors_dropped_passes", 2, 2, 1, 0, 0},
                      validation_case{"degree0_two_predictors_dropped_passes", 2, 0, 1, 0, 0},
                      validation_case{"all_parametric", 2, 1, 0, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitDriver, NoPredictorGivesStatusThree) {
  std::vector<double> y(10, 1.0);
  fit_record r = make_record({}, y, 10, 0);
  EXPECT_EQ(fit_model(r), 3);
}

// The words of the options name their values exactly: each value's word
// reads back as it, and a word of no value (another case, an abbreviation,
// null) leaves the value as it was.
TEST(OptionWords, NameTheirValuesExactly) {
  for (family_kind k : {family_kind::gaussian, family_kind::symmetric}) {
    family_kind back = k == family_kind::gaussian ? family_kind::symmetric : family_kind::gaussian;
    EXPECT_TRUE(parse_option(option_name(k), back) && back == k) << option_name(k);
  }
  for (surface_kind k : {surface_kind::interpolate, surface_kind::direct}) {
    surface_kind back = k == surface_kind::interpolate ? surface_kind::direct : surface_kind::interpolate;
    EXPECT_TRUE(parse_option(option_name(k), back) && back == k) << option_name(k);
  }
  for (statistics_kind k : {statistics_kind::approximate, statistics_kind::exact, statistics_kind::none}) {
    statistics_kind back = k == statistics_kind::none ? statistics_kind::exact : statistics_kind::none;
    EXPECT_TRUE(parse_option(option_name(k), back) && back == k) << option_name(k);
  }
  for (trace_kind k : {trace_kind::wait_to_decide, trace_kind::exact, trace_kind::approximate}) {
    trace_kind back = k == trace_kind::exact ? trace_kind::approximate : trace_kind::exact;
    EXPECT_TRUE(parse_option(option_name(k), back) && back == k) << option_name(k);
  }
  surface_kind surface = surface_kind::direct;
  statistics_kind statistics = statistics_kind::none;
  trace_kind trace = trace_kind::approximate;
  family_kind family = family_kind::symmetric;
  EXPECT_FALSE(parse_option("Interpolate", surface));
  EXPECT_FALSE(parse_option("approx", statistics));
  EXPECT_FALSE(parse_option("later", trace));
  EXPECT_FALSE(parse_option(nullptr, family));
  EXPECT_EQ(surface, surface_kind::direct);
  EXPECT_EQ(statistics, statistics_kind::none);
  EXPECT_EQ(trace, trace_kind::approximate);
  EXPECT_EQ(family, family_kind::symmetric);
}

TEST(FitDriver, MethodKeyFollowsTheNumberOfObservations) {
  for (int n : {499, 500}) {
    smooth_data d = make_smooth_data(n, 2, 0.1, 7);
    fit_record r = make_record(d.x, d.y, n, 2);
    ASSERT_EQ(fit_model(r), 0);
    EXPECT_STREQ(r.outputs.method_key, n < 500 ? "interpolate/1.approx" : "interpolate/2.approx");
    EXPECT_EQ(r.control.trace_mode, n < 500 ? trace_kind::exact : trace_kind::approximate);
  }
  smooth_data d = make_smooth_data(600, 1, 0.1, 8);
  fit_record r = make_record(d.x, d.y, 600, 1);
  r.control.surface = surface_kind::direct;
  ASSERT_EQ(fit_model(r), 0);
  EXPECT_EQ(r.control.trace_mode, trace_kind::exact);
  EXPECT_STREQ(r.outputs.method_key, "direct/approximate");
}

TEST(FitDriver, ResidualStatisticsFollowTheirFormulas) {
  smooth_data d = make_smooth_data(120, 2, 0.2, 9);
  fit_record r = make_record(d.x, d.y, 120, 2);
  ASSERT_EQ(fit_model(r), 0);
  const fit_outputs& o = r.outputs;
  double ss = 0;
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(o.residuals[size_t(i)], d.y[size_t(i)] - o.fitted[size_t(i)]);
    ss += o.residuals[size_t(i)] * o.residuals[size_t(i)];
  }
  EXPECT_EQ(o.equivalent_parameters, 2 * o.operator_trace + o.first_delta - 120);
  EXPECT_DOUBLE_EQ(o.residual_sd, std::sqrt(ss / o.first_delta));
  // Under the approximate statistics with n < 500 the trace sums the diagonal.
  EXPECT_DOUBLE_EQ(o.operator_trace, std::accumulate(o.operator_diagonal.begin(), o.operator_diagonal.end(), 0.0));
  EXPECT_GT(o.operator_trace, 3.0);
  EXPECT_LT(o.operator_trace, 20.0);
  EXPECT_GT(o.first_delta, 90.0);
  EXPECT_LT(o.first_delta, 120.0);
}

TEST(FitDriver, NoStatisticsGiveUndefinedDeltasNotStaleOnes) {
  smooth_data d = make_smooth_data(80, 1, 0.1, 11);
  fit_record r = make_record(d.x, d.y, 80, 1);
  ASSERT_EQ(fit_model(r), 0);
  ASSERT_TRUE(std::isfinite(r.outputs.first_delta));
  r.control.statistics = statistics_kind::none;
  ASSERT_EQ(fit_model(r), 0);
  EXPECT_EQ(r.outputs.operator_trace, 0.0);
  EXPECT_TRUE(std::isnan(r.outputs.first_delta));
  EXPECT_TRUE(std::isnan(r.outputs.second_delta));
  EXPECT_TRUE(std::isnan(r.outputs.equivalent_parameters));
  EXPECT_TRUE(std::isnan(r.outputs.residual_sd));
}

TEST(FitDriver, SavedTreeSizesForFiftyPointsInTwoPredictors) {
  smooth_data d = make_smooth_data(50, 2, 0.1, 12);
  fit_record r = make_record(d.x, d.y, 50, 2);
  ASSERT_EQ(fit_model(r), 0);
  EXPECT_EQ(r.tree.tree_sizes[0], 2);
  EXPECT_EQ(r.tree.tree_sizes[1], 50);
  EXPECT_EQ(r.tree.tree_sizes[2], 4);
  // The saved lengths are those of the vectors a restored tree needs: the
  // cut, child and corner tables of its cells, the coordinates, values and
  // slopes of its vertices and its cut values, after the 49 slots.
  const int nc = r.tree.tree_sizes[3], nv = r.tree.tree_sizes[4];
  EXPECT_GT(nc, 1);
  EXPECT_EQ(r.tree.tree_sizes[5], 49 + 3 * nc + 4 * nc);
  EXPECT_EQ(r.tree.tree_sizes[6], 49 + 2 * nv + 3 * nv + nc);
}

// Every method key on p = 1, 2, 3 against the brute-force reference: the
// direct keys to rounding, the interpolating keys within the blending error.
struct key_case {
  const char* surface;
  const char* statistics;
  const char* trace_mode;
  const char* key;
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.key; }

class EveryMethodKey : public ::testing::TestWithParam<std::tuple<key_case, int>> {};

TEST_P(EveryMethodKey, FitsCloseToTheReference) {
  const key_case& c = std::get<0>(GetParam());
  const int p = std::get<1>(GetParam());
  const int n = 150;
  smooth_data d = make_smooth_data(n, p, 0.05, 20 + unsigned(p));
  fit_record r = make_record(d.x, d.y, n, p);
  r.control.surface = testing::word(c.surface);
  r.control.statistics = testing::word(c.statistics);
  r.control.trace_mode = testing::word(c.trace_mode);
  ASSERT_EQ(fit_model(r), 0);
  EXPECT_STREQ(r.outputs.method_key, c.key);

  std::vector<double> scales = p >= 2 ? testing::trimmed_scales(d.x, n, p) : std::vector<double>(1, 1.0);
  std::vector<double> xs = d.x;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) xs[size_t(j * n + i)] /= scales[size_t(j)];
  const bool direct = std::strcmp(c.surface, "direct") == 0;
  double worst = 0, ss = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<double> z(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j) z[size_t(j)] = xs[size_t(j * n + i)];
    const double ref = reference_local_fit(xs, d.y, std::vector<double>(size_t(n), 1.0), n, p, z.data(), 0.75, 1)[0];
    const double e = std::fabs(r.outputs.fitted[size_t(i)] - ref);
    worst = std::max(worst, e);
    ss += e * e;
  }
  // Direct fits agree to rounding; the blended surface within the error of
  // the interpolation between vertices.
  const double range = *std::max_element(d.y.begin(), d.y.end()) - *std::min_element(d.y.begin(), d.y.end());
  EXPECT_LT(worst, direct ? 1e-9 : 0.04 * range);
  if (!direct) {
    EXPECT_LT(std::sqrt(ss / n), 0.01 * range);
  }
  // The trace of the full operator against the summed diagonal: equal to
  // rounding for every p (each diagonal entry is accumulated through the
  // leaf in which the surface is evaluated at its point, also for points
  // lying on a cut).
  if (std::strcmp(c.statistics, "exact") == 0) {
    const double summed =
        std::accumulate(r.outputs.operator_diagonal.begin(), r.outputs.operator_diagonal.end(), 0.0);
    EXPECT_NEAR(r.outputs.operator_trace, summed, 1e-9 * summed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EveryMethodKey,
    ::testing::Combine(
        ::testing::Values(key_case{"interpolate", "none", "exact", "interpolate/none"},
                          key_case{"interpolate", "exact", "exact", "interpolate/exact"},
                          key_case{"interpolate", "approximate", "exact", "interpolate/1.approx"},
                          key_case{"interpolate", "approximate", "approximate", "interpolate/2.approx"},
                          key_case{"direct", "none", "exact", "direct/none"},
                          key_case{"direct", "exact", "exact", "direct/exact"},
                          key_case{"direct", "approximate", "exact", "direct/approximate"}),
        ::testing::Values(1, 2, 3)),
    [](const auto& info) {
      std::string s = std::string(std::get<0>(info.param).key) + "_p" + std::to_string(std::get<1>(info.param));
      for (char& ch : s)
        if (ch == '/' || ch == '.') ch = '_';
      return s;
    });

// The operator diagonal sums to the trace of the operator at the data, also
// where data points lie on cuts that the leaves on their two sides do not
// share corners for (from three predictors on): the exact statistics take
// the trace of the assembled operator, the summed diagonal is the trace of
// the "exact" trace mode.
TEST(FitDriver, ExactAndSummedDiagonalTracesAgree) {
  struct trace_case {
    int n, p;
    double span, cell;
  };
  for (const trace_case& c : {trace_case{200, 2, 0.75, 0.2}, trace_case{10, 3, 1.0, 0.25}, trace_case{60, 3, 0.75, 0.2},
                              trace_case{80, 4, 0.8, 0.1}, trace_case{120, 5, 0.9, 0.1}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " p " + std::to_string(c.p));
    smooth_data d = make_smooth_data(c.n, c.p, 0.1, 30 + unsigned(c.p));
    fit_record exact = make_record(d.x, d.y, c.n, c.p);
    exact.control.statistics = statistics_kind::exact;
    fit_record approx = make_record(d.x, d.y, c.n, c.p);
    for (fit_record* r : {&exact, &approx}) {
      r->model.span = c.span;
      r->control.cell = c.cell;
      ASSERT_EQ(fit_model(*r), 0);
    }
    const double trace = exact.outputs.operator_trace;
    const auto& diagonal = exact.outputs.operator_diagonal;
    EXPECT_NEAR(std::accumulate(diagonal.begin(), diagonal.end(), 0.0), trace, 1e-10 * trace);
    EXPECT_NEAR(approx.outputs.operator_trace, trace, 1e-10 * trace);
    if (c.n >= 200) {
      // The approximate deltas land near the exact ones.
      EXPECT_NEAR(approx.outputs.first_delta, exact.outputs.first_delta, 0.05 * exact.outputs.first_delta);
      EXPECT_NEAR(approx.outputs.second_delta, exact.outputs.second_delta, 0.1 * exact.outputs.second_delta);
    }
  }
}

TEST(FitDriver, LinearDataComeBackExactly) {
  for (int p = 1; p <= 3; ++p) {
    smooth_data d = make_smooth_data(300, p, 0.0, 40 + unsigned(p));
    for (int i = 0; i < 300; ++i) {
      double s = 1.5;
      for (int j = 0; j < p; ++j) s += (j + 2.0) * (j % 2 ? -1 : 1) * d.x[size_t(j * 300 + i)];
      d.y[size_t(i)] = s;
    }
    fit_record r = make_record(d.x, d.y, 300, p);
    ASSERT_EQ(fit_model(r), 0);
    for (int i = 0; i < 300; ++i)
      ASSERT_NEAR(r.outputs.fitted[size_t(i)], d.y[size_t(i)], 1e-10 * max_abs(d.y)) << "p " << p << " i " << i;
  }
}

// Every kernel of the table reaches the fits from the record: a local line
// reproduces a plane whatever the weights, the kernels' operators differ
// (their traces), and a kernel without approximate statistics refuses them.
TEST(FitDriver, EveryKernelFitsFromTheRecord) {
  const int n = 300, p = 2;
  smooth_data d = make_smooth_data(n, p, 0.0, 44);
  for (int i = 0; i < n; ++i) d.y[size_t(i)] = 1.5 + 2.0 * d.x[size_t(i)] - 3.0 * d.x[size_t(n + i)];
  std::vector<double> traces;
  for (const kernel_entry& kernel : kernels()) {
    SCOPED_TRACE(kernel.name);
    fit_record approximate = make_record(d.x, d.y, n, p);
    approximate.control.kernel = kernel.kind;
    EXPECT_EQ(fit_model(approximate), kernel.approximate_statistics ? 0 : status_bad_option);
    fit_record r = make_record(d.x, d.y, n, p);
    r.control.kernel = kernel.kind;
    r.control.statistics = statistics_kind::exact;
    ASSERT_EQ(fit_model(r), 0);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(r.outputs.fitted[size_t(i)], d.y[size_t(i)], 1e-10 * max_abs(d.y)) << i;
    EXPECT_TRUE(std::isfinite(r.outputs.operator_trace));
    for (double t : traces) EXPECT_NE(r.outputs.operator_trace, t);
    traces.push_back(r.outputs.operator_trace);
  }
}

}  // namespace
}  // namespace quarvel
