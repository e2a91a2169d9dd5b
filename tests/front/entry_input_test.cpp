// Bad input at the exported entry: every refused call ends with a status,
// both outputs untouched, the inputs unchanged, and the library still
// serving the next call exactly as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/reference_loess.h"
#include "support/same_bits.h"
#include "support/shared_library.h"

namespace quarvel {
namespace {

using testing::make_smooth_data;
using testing::smooth_data;
using testing::same_bits;

// A finite value on purpose: it equals itself, so comparing a whole vector with == shows whether
// any element was written, which a NaN fill could not.
constexpr double sentinel = -98765.0;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// One call of a table row: counts as doubles, data of its own.
struct bad_case {
  std::string name;
  // Doubles because the entry reads its counts through double addresses, so a row can hold a
  // fraction, a NaN or 1e300.
  double n, p, m;
  std::vector<double> x, y, z;
  // The value expected in the error argument, compared exactly.
  double status;
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

// Smooth data of n rows and p columns (p >= 1), with m new points.
bad_case make_case(std::string name, int n, int p, int m, double status) {
  smooth_data d = make_smooth_data(n, p, 0.1, 200);
  smooth_data g = make_smooth_data(m, p, 0.0, 201);
  return bad_case{std::move(name), double(n), double(p), double(m), d.x, d.y, g.x, status};
}

// Rows that alter a count leave the vectors at their made size: n_huge claims 1e300 rows over 50
// values, so the refusal has to come before the arrays are walked.
std::vector<bad_case> bad_cases() {
  std::vector<bad_case> t;
  // Takes the case by value, so each change edits its own copy; auto lets every lambda, a type of
  // its own, be passed.
  auto with = [&](bad_case c, auto change) {
    change(c);
    t.push_back(std::move(c));
  };
  with(make_case("p_negative", 50, 1, 3, 4), [](bad_case& c) { c.p = -1; });
  with(make_case("p_nan", 50, 1, 3, 4), [](bad_case& c) { c.p = nan; });
  with(make_case("p_infinite", 50, 1, 3, 4), [](bad_case& c) { c.p = inf; });
  // Made with nine real columns, so only the count is at fault. Eight predictors are accepted in
  // extreme_cases, which puts the limit between the two.
  t.push_back(make_case("p_nine", 60, 9, 3, 4));
  // Truncation comes before the check: 0.5 becomes 0 and gets status 3, the status of no
  // predictor, not the 4 of a negative p.
  with(make_case("p_half_is_zero", 50, 1, 3, 3), [](bad_case& c) { c.p = 0.5; });
  // One row too few: n = p + 1 is refused here for p = 1 and p = 2, while extreme_cases fits the
  // same p with p + 2 rows (3 and 4).
  t.push_back(make_case("n_two_p_one", 2, 1, 3, 5));
  t.push_back(make_case("n_three_p_two", 3, 2, 3, 5));
  with(make_case("n_huge", 50, 1, 3, 5), [](bad_case& c) { c.n = 1e300; });
  with(make_case("n_negative_fraction", 50, 1, 3, 5), [](bad_case& c) { c.n = -0.7; });
  with(make_case("n_nan", 50, 1, 3, 5), [](bad_case& c) { c.n = nan; });
  with(make_case("m_negative", 50, 1, 3, 6), [](bad_case& c) { c.m = -1; });
  with(make_case("m_nan", 50, 1, 3, 6), [](bad_case& c) { c.m = nan; });
  with(make_case("m_huge", 50, 1, 3, 6), [](bad_case& c) { c.m = 1e300; });
  // Data are stored predictor by predictor, so 77 = 50 + 27 is row 27 of the second predictor; a
  // check of the first 50 values alone would miss it.
  with(make_case("x_nan", 50, 2, 3, 7), [](bad_case& c) { c.x[77] = nan; });
  with(make_case("x_infinite", 50, 1, 3, 7), [](bad_case& c) { c.x[5] = -inf; });
  with(make_case("y_nan", 50, 1, 3, 7), [](bad_case& c) { c.y[49] = nan; });
  with(make_case("y_infinite", 50, 2, 3, 7), [](bad_case& c) { c.y[0] = inf; });
  // A constant column is refused only beside another predictor; all_x_equal below fits with a
  // single one.
  with(make_case("constant_second_predictor", 50, 2, 3, 8), [](bad_case& c) {
    for (int i = 0; i < 50; ++i) c.x[size_t(50 + i)] = 4.25;
  });
  return t;
}

class BadInput : public ::testing::TestWithParam<bad_case> {};

// Sandwiches the refused call between two identical valid calls, whose results must agree to the
// bit; state left behind by the refusal would show in the second.
TEST_P(BadInput, StatusOutputsUntouchedInputsUnchanged) {
  const bad_case& c = GetParam();
  testing::entry_function f = testing::load_entry();
  ASSERT_NE(f, nullptr);
  // A valid call first, to compare the one made after the refused call.
  smooth_data good = make_smooth_data(80, 2, 0.1, 300);
  std::vector<double> gz = make_smooth_data(7, 2, 0.0, 301).x;
  auto before = testing::call_entry(good.x, good.y, 80, 2, gz, 7);

  // The entry takes writable arrays, so it gets copies and the row keeps the originals to compare
  // with.
  std::vector<double> x = c.x, y = c.y, z = c.z;
  // Sized from the real data, not from the bad counts, with four spare elements so that a write
  // just past the end is seen too.
  std::vector<double> fitted(c.y.size() + 4, sentinel), predicted(c.z.size() + 4, sentinel);
  // error starts at 0, the value that means success, so the expected status can only come from the
  // call.
  double n = c.n, p = c.p, m = c.m, degree = 1, error = 0;
  // The return value is 0 even for a refused call; the status travels through the error address
  // alone.
  EXPECT_EQ(f(x.data(), y.data(), &n, &p, fitted.data(), predicted.data(), z.data(), &m, nullptr, &degree, nullptr,
              &error),
            0);
  EXPECT_EQ(error, c.status);
  EXPECT_EQ(fitted, std::vector<double>(fitted.size(), sentinel));
  EXPECT_EQ(predicted, std::vector<double>(predicted.size(), sentinel));
  // Bits are compared because a NaN differs from itself: with ==, the untouched x of x_nan would
  // count as changed.
  EXPECT_TRUE(same_bits(x, c.x));
  EXPECT_TRUE(same_bits(y, c.y));
  EXPECT_TRUE(same_bits(z, c.z));

  auto after = testing::call_entry(good.x, good.y, 80, 2, gz, 7);
  EXPECT_TRUE(same_bits(after.fitted, before.fitted));
  EXPECT_TRUE(same_bits(after.predicted, before.predicted));
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(BadInput, NullAddressesAreRefused) {
  testing::entry_function f = testing::load_entry();
  ASSERT_NE(f, nullptr);
  smooth_data d = make_smooth_data(40, 1, 0.1, 400);
  std::vector<double> z = {0.2, 0.4}, fitted(40, sentinel), predicted(2, sentinel);
  double n = 40, p = 1, m = 2, degree = 1;
  // Argument positions 1 to 8 and 10, one at a time.
  for (int which = 1; which <= 10; ++which) {
    // Position 9 is null in every call here, the successful one included, so null is no error
    // there; the same goes for position 11.
    if (which == 9) continue;
    // Reset on each pass, so a 10 from the previous position cannot satisfy the check.
    double error = 0;
    const double* x = which == 1 ? nullptr : d.x.data();
    const double* y = which == 2 ? nullptr : d.y.data();
    const double* np = which == 3 ? nullptr : &n;
    const double* pp = which == 4 ? nullptr : &p;
    double* fp = which == 5 ? nullptr : fitted.data();
    double* pr = which == 6 ? nullptr : predicted.data();
    double* zp = which == 7 ? nullptr : z.data();
    const double* mp = which == 8 ? nullptr : &m;
    const double* dp = which == 10 ? nullptr : &degree;
    EXPECT_EQ(f(x, y, np, pp, fp, pr, zp, mp, nullptr, dp, nullptr, &error), 0);
    EXPECT_EQ(error, 10.0) << "argument " << which;
    EXPECT_EQ(fitted, std::vector<double>(40, sentinel));
    EXPECT_EQ(predicted, std::vector<double>(2, sentinel));
  }
  // No error address: nothing can be reported and nothing is done.
  EXPECT_EQ(f(d.x.data(), d.y.data(), &n, &p, fitted.data(), predicted.data(), z.data(), &m, nullptr, &degree,
              nullptr, nullptr),
            0);
  EXPECT_EQ(fitted, std::vector<double>(40, sentinel));
  // Arrays whose count is 0 may be null.
  double zero = 0, error = 0;
  EXPECT_EQ(f(d.x.data(), d.y.data(), &n, &p, fitted.data(), nullptr, nullptr, &zero, nullptr, &degree, nullptr,
              &error),
            0);
  EXPECT_EQ(error, 0.0);
  // error would also still be 0 if the call had done nothing, so the changed fitted values are
  // what prove that the fit ran.
  EXPECT_NE(fitted, std::vector<double>(40, sentinel));
}

// Valid extreme inputs still fit, with finite values everywhere.
struct extreme_case {
  std::string name;
  int n, p, m;
  // Edits x and z in place before the call; null keeps the data as made. A plain function pointer,
  // so the lambdas in the table cannot capture.
  void (*shape)(std::vector<double>& x, std::vector<double>& z, int n, int m);
};

void PrintTo(const extreme_case& c, std::ostream* os) { *os << c.name; }

std::vector<extreme_case> extreme_cases() {
  return {
      {"eight_predictors_twelve_points", 12, 8, 4, nullptr},
      {"three_points_one_predictor", 3, 1, 3, nullptr},
      {"two_predictors_four_points", 4, 2, 2, nullptr},
      {"all_x_equal", 40, 1, 3,
       [](std::vector<double>& x, std::vector<double>& z, int, int) {
         for (double& v : x) v = 2.5;
         for (double& v : z) v = 2.5;
       }},
      {"heavily_tied_x", 200, 2, 10,
       [](std::vector<double>& x, std::vector<double>&, int, int) {
         // Whole numbers only: 0.4 and 0.6 both become 1, so many rows share coordinates.
         for (double& v : x) v = std::floor(v * 3.0);
       }},
      {"new_points_far_outside", 100, 2, 6,
       [](std::vector<double>&, std::vector<double>& z, int, int) {
         // Gives 50, -100, 150 and so on to -600. With six points stored by column, point 0 is
         // (50, 350) and point 1 is (-100, -400).
         for (size_t i = 0; i < z.size(); ++i) z[i] = (i % 2 ? -1.0 : 1.0) * 50.0 * double(i + 1);
       }},
  };
}

class ExtremeInput : public ::testing::TestWithParam<extreme_case> {};

TEST_P(ExtremeInput, StillFits) {
  const extreme_case& c = GetParam();
  smooth_data d = make_smooth_data(c.n, c.p, 0.1, 500);
  std::vector<double> z = make_smooth_data(c.m, c.p, 0.0, 501).x;
  if (c.shape != nullptr) c.shape(d.x, z, c.n, c.m);
  // The last argument fills the outputs beforehand; with NaN there, an element the call never
  // writes fails the isfinite checks below.
  auto r = testing::call_entry(d.x, d.y, c.n, c.p, z, c.m, 1.0, 0.0, nan);
  EXPECT_EQ(r.error, 0.0);
  for (double v : r.fitted) EXPECT_TRUE(std::isfinite(v));
  for (double v : r.predicted) EXPECT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Table, ExtremeInput, ::testing::ValuesIn(extreme_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ExtremeInput, AllXEqualSmoothsToAConstant) {
  // Every observation is equally near every other: each local fit is the
  // mean of the floor(0.75 n) neighbours it takes, so the smooth is one
  // constant within the range of y, at the data and at the new point alike.
  std::vector<double> x(30, 7.0), y(30);
  // The sines of 0 to 29 all differ, so a mean of 22 of them (0.75 * 30 = 22.5, floored) lies
  // strictly between the smallest and the largest, as the strict bounds below require.
  for (int i = 0; i < 30; ++i) y[size_t(i)] = std::sin(i);
  auto r = testing::call_entry(x, y, 30, 1, {7.0}, 1);
  ASSERT_EQ(r.error, 0.0);
  const double lo = *std::min_element(y.begin(), y.end()), hi = *std::max_element(y.begin(), y.end());
  for (double v : r.fitted) {
    // Exact equality, since every fit must take the same neighbours with the same weights.
    EXPECT_EQ(v, r.fitted[0]);
    EXPECT_GT(v, lo);
    EXPECT_LT(v, hi);
  }
  EXPECT_EQ(r.predicted[0], r.fitted[0]);
}

TEST(ExtremeInput, ANewPointWithANaNCoordinateGetsANaNPrediction) {
  smooth_data d = make_smooth_data(60, 2, 0.1, 600);
  // Stored by column: the points are (0.5, 0.5), (NaN, 0.5) and (0.3, 0.7). Unlike a NaN in x or
  // y, which ends the call with status 7, this one spoils only its own prediction.
  std::vector<double> z = {0.5, nan, 0.3, 0.5, 0.5, 0.7};  // point 2 has a NaN first coordinate
  auto r = testing::call_entry(d.x, d.y, 60, 2, z, 3);
  ASSERT_EQ(r.error, 0.0);
  EXPECT_TRUE(std::isfinite(r.predicted[0]));
  EXPECT_TRUE(std::isnan(r.predicted[1]));
  EXPECT_TRUE(std::isfinite(r.predicted[2]));
}

}  // namespace
}  // namespace quarvel
