// The exported entry under memory exhaustion.  This program replaces the
// global allocation functions with a counting allocator that can be told to
// fail its N-th allocation, and drives the entry (in process) for N = 1, 2,
// 3, ... until a call runs without reaching allocation N: once with only the
// N-th allocation failing, once with every allocation from the N-th on
// failing.  Each failed call must report status 9, leave the host's arrays
// as they were and free everything it allocated; the next normal call must
// give bitwise the results of an undisturbed one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/machine.h"
#include "engine/workspace.h"
#include "quarvel.h"
#include "support/reference_loess.h"

#include "support/failing_allocator.h"
#include "support/same_bits.h"

namespace quarvel {
namespace {

using failing_allocator::arm;
using failing_allocator::disarm;
using failing_allocator::state;

using testing::make_smooth_data;
using testing::smooth_data;
using testing::same_bits;

// The host's output arrays are pre-filled with this value: a slot that still
// holds it was not written.
constexpr double sentinel = -8.125e77;

struct result {
  double error = 0;
  long long leaked = 0;       // blocks the call left allocated
  std::vector<double> fitted, predicted, new_points;
};

struct problem {
  const char* name;
  int n, p, m;
  bool two_levels;  // x takes only the values 0 and 1: singular local fits, reported as warnings
  // With two_levels: every level-th observation at 1, the others at 0.  A
  // block at 0 larger than the neighbourhood leaves fits whose neighbours
  // all sit at the fit point, and all of the block joins them.
  int level = 2;
};

void PrintTo(const problem& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public ::testing::TestWithParam<problem> {
 protected:
  void SetUp() override {
    const problem& c = GetParam();
    smooth_data d = make_smooth_data(c.n, c.p, 0.1, 700 + c.n + c.p);
    x_ = d.x;
    y_ = d.y;
    if (c.two_levels)
      for (std::size_t i = 0; i < x_.size(); ++i)
        x_[i] = i % static_cast<std::size_t>(c.level) == 0 ? 1.0 : 0.0;
    smooth_data z = make_smooth_data(c.m, c.p, 0.0, 800 + c.n + c.p);
    for (double& v : z.x) v = 0.05 + 0.9 * v;
    new_points_ = z.x;
  }

  // One call of the entry with allocation `fail_at` failing (0: none), and
  // every one after it when `persistent`.  The host's arrays are allocated
  // before the countdown starts.  A call keeps nothing after it returns
  // (its context and records go with it), so the balance of blocks sees
  // everything it allocated.
  result call(long long fail_at = 0, bool persistent = false) {
    const problem& c = GetParam();
    result r;
    r.fitted.assign(static_cast<std::size_t>(c.n), sentinel);
    r.predicted.assign(static_cast<std::size_t>(c.m), sentinel);
    r.new_points = new_points_;
    const double n = c.n, p = c.p, m = c.m, degree = 1;
    r.error = 0;
    const long long live = state.live;
    arm(fail_at, persistent);
    const int returned = quarveldll(x_.data(), y_.data(), &n, &p, r.fitted.data(), r.predicted.data(),
                                    r.new_points.data(), &m, nullptr, &degree, nullptr, &r.error);
    disarm();
    r.leaked = state.live - live;
    EXPECT_EQ(returned, 0);
    return r;
  }

  std::vector<double> x_, y_, new_points_;
};

TEST_P(AllocationFailure, EveryAllocationPointFailsCleanly) {
  const problem& c = GetParam();
  // A first call sets up what a thread keeps for good (the diagnostic log).
  call();
  const result baseline = call();
  const long long total = state.allocations;
  ASSERT_EQ(baseline.error, 0.0);
  ASSERT_EQ(baseline.leaked, 0);
  ASSERT_GT(total, 0);
  const std::vector<double> untouched_fitted(static_cast<std::size_t>(c.n), sentinel);
  const std::vector<double> untouched_predicted(static_cast<std::size_t>(c.m), sentinel);

  for (bool persistent : {false, true}) {
    const char* mode = persistent ? "onwards" : "alone";
    long long covered = 0, absorbed = 0;
    for (long long n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "allocation " << n << " failing " << mode);
      const result r = call(n, persistent);
      const bool injected = state.failures > 0;
      EXPECT_EQ(r.leaked, 0);
      if (!injected) {
        // The call never reached allocation n: every point is covered.
        EXPECT_EQ(r.error, 0.0);
        EXPECT_TRUE(same_bits(r.fitted, baseline.fitted));
        covered = n - 1;
        break;
      }
      if (r.error == 0.0) {
        // A failure the library absorbed (a lost diagnostic entry) must not
        // change a single result.
        ++absorbed;
        EXPECT_TRUE(same_bits(r.fitted, baseline.fitted));
        EXPECT_TRUE(same_bits(r.predicted, baseline.predicted));
        EXPECT_TRUE(same_bits(r.new_points, baseline.new_points));
      } else {
        EXPECT_EQ(r.error, 9.0);
        EXPECT_TRUE(same_bits(r.fitted, untouched_fitted));
        EXPECT_TRUE(same_bits(r.predicted, untouched_predicted));
        EXPECT_TRUE(same_bits(r.new_points, new_points_));
      }
      // The next undisturbed call is unaffected by the failed one.
      const result again = call();
      EXPECT_EQ(again.error, 0.0);
      EXPECT_TRUE(same_bits(again.fitted, baseline.fitted));
      EXPECT_TRUE(same_bits(again.predicted, baseline.predicted));
      EXPECT_TRUE(same_bits(again.new_points, baseline.new_points));
      if (HasFailure()) return;  // the first broken point says enough
    }
    EXPECT_EQ(covered, total);
    std::printf("[ %s ] allocation failing %s: %lld points, %lld absorbed\n", c.name, mode, covered, absorbed);
  }
}

constexpr problem problems[] = {
    {"one_predictor_small", 60, 1, 15, false},
    {"one_predictor_large", 600, 1, 15, false},
    {"two_predictors_small", 60, 2, 15, false},
    {"two_predictors_large", 600, 2, 15, false},
    {"one_predictor_two_levels", 60, 1, 15, true},
    {"one_predictor_tied_block", 60, 1, 15, true, 6},
};

INSTANTIATE_TEST_SUITE_P(Entry, AllocationFailure, ::testing::ValuesIn(problems),
                         [](const ::testing::TestParamInfo<problem>& info) { return std::string(info.param.name); });

// The first call in a new thread leaves nothing allocated behind: the
// diagnostic log and the working vectors of the fits are freed when the call
// ends, not when the thread does.  (The worker runs while the main thread
// waits in join, so the counters see only the worker.)
TEST(PerThreadMemory, ACallKeepsNothingInItsThread) {
  for (const problem& c : {problem{"exact_trace", 200, 2, 20, false}, problem{"singular", 60, 1, 10, true},
                           problem{"tied_block", 60, 1, 10, true, 6}}) {
    smooth_data d = make_smooth_data(c.n, c.p, 0.1, 31);
    if (c.two_levels)
      for (std::size_t i = 0; i < d.x.size(); ++i)
        d.x[i] = c.level == 2 ? (d.x[i] < 0.5 ? 0.0 : 1.0) : (i % static_cast<std::size_t>(c.level) == 0 ? 1.0 : 0.0);
    std::vector<double> fitted(static_cast<std::size_t>(c.n)), predicted(static_cast<std::size_t>(c.m));
    std::vector<double> new_points(d.x.begin(), d.x.begin() + c.m * c.p);
    long long kept = -1;
    double error = 0;
    std::thread worker([&] {
      const double n = c.n, p = c.p, m = c.m, degree = 1;
      const long long before = state.live;
      quarveldll(d.x.data(), d.y.data(), &n, &p, fitted.data(), predicted.data(), new_points.data(), &m, nullptr,
                 &degree, nullptr, &error);
      kept = state.live - before;
    });
    worker.join();
    EXPECT_EQ(error, 0.0) << c.name;
    EXPECT_EQ(kept, 0) << c.name;
  }
}

}  // namespace
}  // namespace quarvel
