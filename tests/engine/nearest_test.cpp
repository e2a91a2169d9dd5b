// The k nearest in observation order: against a listing made by sorting,
// and the selection split over threads against the one on the caller's
// thread alone.
#include "engine/nearest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/parallel.h"
#include "support/contexts.h"
#include "support/uniform_source.h"

namespace quarvel {
namespace {

enum class key_kind { uniform, rounded, with_nans, sample_misleads, all_equal };

// The name becomes the suffix of the test name, so it must be unique among the cases and hold only
// letters, digits and underscores.
struct nearest_case {
  const char* name;
  int n, k;
  key_kind kind;
};

// Starts from uniform draws and then reshapes them by kind. The seed depends on n and k alone, so
// a failing case gets the same keys on each run.
std::vector<double> make_keys(const nearest_case& c) {
  testing::uniform_source u(static_cast<std::uint64_t>(c.n) * 7 + static_cast<std::uint64_t>(c.k));
  std::vector<double> keys(static_cast<std::size_t>(c.n));
  for (double& v : keys) v = u.next();
  // Zero when n is below 2048, which is why the use below tests stride > 0 before taking the
  // remainder.
  const int stride = c.n / 2048;
  for (int i = 0; i < c.n; ++i) {
    double& v = keys[static_cast<std::size_t>(i)];
    switch (c.kind) {
      case key_kind::uniform: break;
      // Many keys tied, the k-th among them.
      case key_kind::rounded: v = std::round(v * 16.0) / 16.0; break;
      // Every 97th key NaN, larger than every number.
      case key_kind::with_nans:
        // With n = 60000 this hits i = 0, 97, ..., 59946, so 619 keys are NaN and 59381 are
        // numbers.
        if (i % 97 == 0) v = std::numeric_limits<double>::quiet_NaN();
        break;
      // The evenly spaced sample of the bracketing step sees only large
      // keys: its bracket misses the k-th.
      case key_kind::sample_misleads:
        // For n = 70000 the stride is 34, so 2059 keys are raised by 10.
        if (stride > 0 && i % stride == 0) v = 10.0 + v;
        break;
      case key_kind::all_equal: v = 0.25; break;
    }
  }
  return keys;
}

// The listing by its definition: every key below the k-th smallest (NaN
// largest) in increasing observation, then the lowest observations whose
// key equals it.
std::vector<int> sorted_listing(const std::vector<double>& keys, int k, double& kth) {
  // Plain < is no valid ordering for std::sort once NaNs are present. Here a NaN follows every
  // number and two NaNs are equivalent.
  const auto less = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
  // Sorts a copy, because the listing needs the keys at their original positions.
  std::vector<double> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), less);
  kth = sorted[static_cast<std::size_t>(k - 1)];
  std::vector<int> order;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (less(keys[i], kth)) order.push_back(static_cast<int>(i) + 1);
  // NaN never compares equal to itself, so ties at a NaN k-th key need their own test.
  const bool nan_kth = std::isnan(kth);
  // Fills the places left with ties, lowest observation first, and stops at k. When all 40000 keys
  // are equal and k = 30000, the first loop adds nothing and this one lists 1 to 30000.
  for (std::size_t i = 0; i < keys.size() && static_cast<int>(order.size()) < k; ++i)
    if (keys[i] == kth || (nan_kth && std::isnan(keys[i]))) order.push_back(static_cast<int>(i) + 1);
  return order;
}

class Nearest : public ::testing::TestWithParam<nearest_case> {};

TEST_P(Nearest, ListsTheKSmallestInObservationOrderOnEveryTeam) {
  const nearest_case& c = GetParam();
  const std::vector<double> keys = make_keys(c);
  double expected_kth = 0.0;
  const std::vector<int> expected = sorted_listing(keys, c.k, expected_kth);
  const vec1<const double> distance(keys.data(), c.n);
  key_buffer candidates;
  std::vector<int> counts;
  std::vector<int> order(static_cast<std::size_t>(c.n), 0);
  const double kth = select_nearest(c.n, c.k, distance, vec1<int>(order.data(), c.n), candidates);
  EXPECT_TRUE(kth == expected_kth || (std::isnan(kth) && std::isnan(expected_kth)));
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + c.k), expected);
  for (int workers : {1, 2, 3, 8}) {
    SCOPED_TRACE(workers);
    std::vector<int> split(static_cast<std::size_t>(c.n), 0);
    double split_kth = 0.0;
    fit_context team_ctx(testing::with_threads(workers));
    with_section_team(team_ctx, workers, [&](section_team& team) {
      split_kth = select_nearest_split(c.n, c.k, distance, vec1<int>(split.data(), c.n), candidates, counts, team);
    });
    EXPECT_TRUE(split_kth == kth || (std::isnan(kth) && std::isnan(split_kth)));
    EXPECT_EQ(std::vector<int>(split.begin(), split.begin() + c.k), expected);
    // Positions past k are not written.
    EXPECT_TRUE(std::all_of(split.begin() + c.k, split.end(), [](int v) { return v == 0; }));
  }
}

// The two NaN cases differ only in k. With 59381 numbers among the keys, k = 45000 ends on a
// number, while k = 59900 ends on a NaN and must list the first 519 NaN observations after all the
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, Nearest,
    ::testing::Values(nearest_case{"n1_k1", 1, 1, key_kind::uniform},
                      nearest_case{"at_the_direct_limit", 4096, 3000, key_kind::uniform},
                      nearest_case{"past_the_direct_limit", 4097, 3072, key_kind::uniform},
                      nearest_case{"k1", 50000, 1, key_kind::uniform},
                      nearest_case{"k_is_n", 50000, 50000, key_kind::uniform},
                      nearest_case{"three_quarters", 100003, 75002, key_kind::uniform},
                      nearest_case{"ties_at_the_kth", 60000, 45000, key_kind::rounded},
                      nearest_case{"nans_beyond_the_kth", 60000, 45000, key_kind::with_nans},
                      nearest_case{"nans_at_the_kth", 60000, 59900, key_kind::with_nans},
                      nearest_case{"misleading_sample", 70000, 52000, key_kind::sample_misleads},
                      nearest_case{"all_keys_equal", 40000, 30000, key_kind::all_equal}),
    [](const ::testing::TestParamInfo<nearest_case>& info) { return std::string(info.param.name); });

TEST(Nearest, KOutsideTheKeysWritesNothing) {
  std::vector<double> keys(5000, 1.0);
  key_buffer candidates;
  std::vector<int> order(5000, 0), counts;
  const vec1<const double> distance(keys.data(), 5000);
  for (int k : {0, 5001}) {
    fit_context team_ctx(testing::with_threads(3));
    with_section_team(team_ctx, 3, [&](section_team& team) {
      EXPECT_TRUE(std::isnan(select_nearest_split(5000, k, distance, vec1<int>(order.data(), 5000), candidates,
                                                  counts, team)));
    });
  }
  EXPECT_TRUE(std::all_of(order.begin(), order.end(), [](int v) { return v == 0; }));
}

// The search along a sorted coordinate lists what select_nearest lists for
// the same squared distances, and gives its k-th: every k on small keys
// with ties (plateaus on either side, keys equal to the centre, centres
// between and beyond the keys, distances that round alike), and large ones.
TEST(NearestSorted, ListsWhatTheSelectionListsForEveryK) {
  testing::uniform_source u(91);
  int cases = 0;
  const auto check = [&](std::vector<double> keys, double centre, int k) {
    std::sort(keys.begin(), keys.end());
    const int n = static_cast<int>(keys.size());
    std::vector<double> distance(keys.size());
    for (int i = 0; i < n; ++i) {
      const double diff = keys[static_cast<std::size_t>(i)] - centre;
      distance[static_cast<std::size_t>(i)] = diff * diff;
    }
    key_buffer candidates;
    std::vector<int> expected(keys.size(), 0), order(keys.size(), 0);
    const double kth = select_nearest(n, k, vec1<const double>(distance.data(), n),
                                      vec1<int>(expected.data(), n), candidates);
    std::vector<double> written(keys.size(), -1.0);
    const double found = select_nearest_sorted(n, k, vec1<const double>(keys.data(), n), centre,
                                               vec1<double>(written.data(), n), vec1<int>(order.data(), n));
    ++cases;
    ASSERT_EQ(found, kth) << "n " << n << " k " << k << " centre " << centre;
    ASSERT_EQ(std::vector<int>(order.begin(), order.begin() + k), std::vector<int>(expected.begin(), expected.begin() + k))
        << "n " << n << " k " << k << " centre " << centre;
    for (int s = 0; s < k; ++s) {
      const std::size_t i = static_cast<std::size_t>(order[static_cast<std::size_t>(s)] - 1);
      ASSERT_EQ(written[i], distance[i]);
    }
  };
  for (int n : {1, 2, 3, 5, 8, 13}) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<double> keys(static_cast<std::size_t>(n));
      // Keys from a few values (plateaus), or spread.
      const double levels = trial % 2 == 0 ? 4.0 : 1e6;
      for (double& v : keys) v = std::floor(u.next() * levels) / levels;
      const double centres[] = {keys[0], 0.5, -1.0, 2.0, std::floor(u.next() * levels) / levels + 0.5 / levels};
      for (double centre : centres)
        for (int k = 1; k <= n; ++k) check(keys, centre, k);
    }
  }
  // Distances equal on both sides of the centre, and distinct keys whose
  // squared distances round to one number.
  check({0.0, 1.0, 2.0, 3.0, 4.0}, 2.0, 3);
  check({0.0, 1.0, 1.0, 3.0, 3.0, 4.0}, 2.0, 3);
  check({1.0, 1.0 + 0x1p-52, 1.0 + 0x1p-51, 3.0}, 0x1p-60, 2);
  for (int k : {1, 1000, 74999, 75000, 99999, 100000}) {
    std::vector<double> keys(100000);
    for (double& v : keys) v = std::round(u.next() * 200.0) / 200.0;
    check(keys, 0.3, k);
    check(keys, 0.3025, k);
    check(keys, 1.7, k);
  }
  EXPECT_GT(cases, 1000);
}

TEST(NearestSorted, KOutsideTheKeysWritesNothing) {
  std::vector<double> keys = {0.0, 1.0, 2.0}, distance(3, -1.0);
  std::vector<int> order(3, 0);
  for (int k : {0, 4})
    EXPECT_TRUE(std::isnan(select_nearest_sorted(3, k, vec1<const double>(keys.data(), 3), 1.0,
                                                 vec1<double>(distance.data(), 3), vec1<int>(order.data(), 3))));
  EXPECT_EQ(order, std::vector<int>(3, 0));
}

}  // namespace
}  // namespace quarvel
