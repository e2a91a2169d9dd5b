// The exported entry, called through the shared library as hosts call it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/reference_loess.h"
#include "support/shared_library.h"

namespace quarvel {
namespace {

using testing::call_entry;
using testing::make_smooth_data;
using testing::smooth_data;

// Returns m points of p coordinates, stored by column, with each value v moved to 0.05 + 0.9 v: 0
// becomes 0.05 and 1 becomes 0.95.
std::vector<double> grid_points(int m, int p, unsigned seed) {
  smooth_data g = make_smooth_data(m, p, 0.0, seed);
  for (double& v : g.x) v = 0.05 + 0.9 * v;
  return g.x;
}

// Lists the dynamic symbols the library defines and requires exactly one name, so both an extra
// export and a missing entry fail.
TEST(ExportTable, OnlyTheEntryIsExported) {
  const std::string cmd = "nm -D --defined-only '" + testing::shared_library_path() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  std::vector<std::string> symbols;
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    // On a line of nothing but line ends the search returns npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    s.erase(s.find_last_not_of("\r\n") + 1);
    // nm prints address, type and name, so the name is what follows the last space.
    const size_t space = s.find_last_of(' ');
    symbols.push_back(space == std::string::npos ? s : s.substr(space + 1));
  }
  // A failed nm is reported here, rather than as a puzzling difference in the symbol list.
  ASSERT_EQ(pclose(pipe), 0);
  std::vector<std::string> ours;
  for (const std::string& s : symbols)
    if (s.rfind("QUARVEL", 0) != 0) ours.push_back(s);  // the version node, if any
  EXPECT_EQ(ours, std::vector<std::string>({"quarveldll"}));
}

TEST(Entry, NoPredictorGivesStatusThreeAndWritesNothing) {
  std::vector<double> y = {1, 2, 3, 4, 5};
  auto r = call_entry({}, y, 5, 0, {}, 0);
  EXPECT_EQ(r.error, 3.0);
  // -12345 is the value call_entry puts in the outputs beforehand unless told otherwise; the two
  // must stay in step.
  EXPECT_EQ(r.fitted, std::vector<double>(5, -12345.0));
}

TEST(Entry, TheDegreeFlagHasNoEffect) {
  smooth_data d = make_smooth_data(120, 2, 0.1, 100);
  std::vector<double> z = grid_points(20, 2, 101);
  auto base = call_entry(d.x, d.y, 120, 2, z, 20, 1.0);
  // Covers zero, a fraction, a negative and 1e300, which no integer type could hold; results must
  // equal those of degree 1 exactly.
  for (double degree : {0.0, 2.0, 1.5, -3.0, 1e300}) {
    auto r = call_entry(d.x, d.y, 120, 2, z, 20, degree);
    EXPECT_EQ(r.fitted, base.fitted) << degree;
    EXPECT_EQ(r.predicted, base.predicted) << degree;
  }
}

TEST(Entry, BothMethodKeysWriteEveryOutput) {
  // Neighbouring sizes on either side of the step from 499 to 500, so both sides must fill every
  // output.
  for (int n : {499, 500}) {
    smooth_data d = make_smooth_data(n, 2, 0.1, 102);
    // The outputs start as NaN, so an element left unwritten fails the loops below.
    auto r = call_entry(d.x, d.y, n, 2, grid_points(30, 2, 103), 30, 1.0, 0.0, std::nan(""));
    EXPECT_EQ(r.error, 0.0);
    for (double v : r.fitted) ASSERT_TRUE(std::isfinite(v)) << n;
    for (double v : r.predicted) ASSERT_TRUE(std::isfinite(v)) << n;
  }
}

TEST(Entry, NoNewPointsStillWritesTheFit) {
  smooth_data d = make_smooth_data(60, 1, 0.1, 104);
  auto r = call_entry(d.x, d.y, 60, 1, {}, 0, 1.0, 0.0, std::nan(""));
  for (double v : r.fitted) ASSERT_TRUE(std::isfinite(v));
}

TEST(Entry, SuccessLeavesTheErrorArgumentAsTheHostSetIt) {
  smooth_data d = make_smooth_data(60, 1, 0.1, 105);
  // Starts the error argument at 42.5. Success does not reset it, so a host has to set it to 0
  // itself before it can read 0 as success.
  auto r = call_entry(d.x, d.y, 60, 1, {}, 0, 1.0, 42.5);
  EXPECT_EQ(r.error, 42.5);
}

// The entry scales the caller's new points in place when p is 2, so a host passing the same array
// again would have it scaled twice.
TEST(Entry, NewPointsComeBackScaledForTwoPredictorsUnchangedForOne) {
  const int n = 100, m = 10;
  for (int p : {1, 2}) {
    smooth_data d = make_smooth_data(n, p, 0.1, 106);
    std::vector<double> z = grid_points(m, p, 107);
    auto r = call_entry(d.x, d.y, n, p, z, m);
    if (p == 1) {
      EXPECT_EQ(r.new_points, z);
    } else {
      // Each column has its own scale; the quotients must match exactly, so the entry has to
      // divide by the same trimmed scale.
      std::vector<double> scales = testing::trimmed_scales(d.x, n, p);
      for (int j = 0; j < p; ++j)
        for (int i = 0; i < m; ++i) EXPECT_EQ(r.new_points[size_t(j * m + i)], z[size_t(j * m + i)] / scales[size_t(j)]);
    }
  }
}

TEST(Entry, ACopyOfTheDataAsNewPointsPredictsTheFittedValues) {
  for (int p : {1, 2, 3}) {
    const int n = 200;
    smooth_data d = make_smooth_data(n, p, 0.1, 108 + unsigned(p));
    auto r = call_entry(d.x, d.y, n, p, d.x, n);
    // Exact equality: the copied points must go through the same scaling and the same surface as
    // the observations.
    EXPECT_EQ(r.predicted, r.fitted) << p;
  }
}

TEST(Entry, CountsAreTruncated) {
  smooth_data d = make_smooth_data(60, 2, 0.1, 110);
  auto exact = call_entry(d.x, d.y, 60, 2, grid_points(5, 2, 111), 5);
  // Truncates to 60, 2 and 5. Rounding would give 61, 3 and 6, more than the arrays hold.
  auto fractional = call_entry(d.x, d.y, 60.9, 2.9, grid_points(5, 2, 111), 5.5);
  EXPECT_EQ(exact.fitted, fractional.fitted);
  EXPECT_EQ(exact.predicted, fractional.predicted);
}

TEST(Entry, AgreesWithABruteForceLocalRegression) {
  for (int p = 1; p <= 3; ++p) {
    const int n = 400;
    smooth_data d = make_smooth_data(n, p, 0.05, 120 + unsigned(p));
    auto r = call_entry(d.x, d.y, n, p, {}, 0);
    // The entry scales predictors only from p = 2 on, so the reference must work in the same units
    // or its neighbourhoods would differ.
    std::vector<double> scales = p >= 2 ? testing::trimmed_scales(d.x, n, p) : std::vector<double>(1, 1.0);
    std::vector<double> xs = d.x;
    for (int j = 0; j < p; ++j)
      for (int i = 0; i < n; ++i) xs[size_t(j * n + i)] /= scales[size_t(j)];
    // The surface is blended from fits at the vertices of the tree: it stays
    // within a few per cent of the range at worst, and far closer on average.
    double worst = 0, ss = 0;
    for (int i = 0; i < n; ++i) {
      std::vector<double> z(static_cast<size_t>(p));
      // Gathers one observation's scaled coordinates, which lie n apart in xs.
      for (int j = 0; j < p; ++j) z[size_t(j)] = xs[size_t(j * n + i)];
      const double ref =
          testing::reference_local_fit(xs, d.y, std::vector<double>(size_t(n), 1.0), n, p, z.data(), 0.75, 1)[0];
      const double e = std::fabs(r.fitted[size_t(i)] - ref);
      worst = std::max(worst, e);
      ss += e * e;
    }
    const double range = *std::max_element(d.y.begin(), d.y.end()) - *std::min_element(d.y.begin(), d.y.end());
    // Both bounds are needed: the first limits the worst single point, the second the root mean
    // square. For a range of 2 they are 0.08 and 0.02.
    EXPECT_LT(worst, 0.04 * range) << "p = " << p;
    EXPECT_LT(std::sqrt(ss / n), 0.01 * range) << "p = " << p;
  }
}

TEST(Entry, LinearDataComeBackExactly) {
  for (int p = 1; p <= 3; ++p) {
    const int n = 250, m = 40;
    smooth_data d = make_smooth_data(n, p, 0.0, 130 + unsigned(p));
    std::vector<double> z = grid_points(m, p, 131);
    // Evaluates -0.5 + x1 + 2 x2 + 3 x3, cut to p terms. count is the column length, n for the
    // data and m for the new points; the wrong one would mix coordinates.
    auto line = [&](const std::vector<double>& pts, int count, int i) {
      double s = -0.5;
      for (int j = 0; j < p; ++j) s += (1.0 + j) * pts[size_t(j * count + i)];
      return s;
    };
    // Replaces the made responses, so the data lie on the plane to rounding and a local linear fit
    // must return it.
    for (int i = 0; i < n; ++i) d.y[size_t(i)] = line(d.x, n, i);
    auto r = call_entry(d.x, d.y, n, p, z, m);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(r.fitted[size_t(i)], d.y[size_t(i)], 1e-10 * 7) << p;
    // The expected value uses z as passed, before any scaling: dividing a predictor by a constant
    // must not change the prediction.
    for (int q = 0; q < m; ++q) ASSERT_NEAR(r.predicted[size_t(q)], line(z, m, q), 1e-10 * 7) << p;
  }
}

}  // namespace
}  // namespace quarvel
