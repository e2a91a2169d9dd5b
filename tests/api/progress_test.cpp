// The progress callback of quarvel_fit and quarvel_select_span: the total is
// fixed by the first call, a whole number, and done is whole, never
// decreases, stays below the total until the last call, which has done =
// total; while a long call runs done moves, and the estimate behind the
// total is near the work (done has come most of the way by the last call
// before the end), on one thread and on several.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/model_library.h"
#include "support/reference_loess.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::make_smooth_data;
using testing::model_library;

using call_log = std::vector<std::pair<double, double>>;

int record(double done, double total, void* user) {
  static_cast<call_log*>(user)->emplace_back(done, total);
  return 0;
}

struct progress_case {
  std::string name;
  int n, p;
  const char* surface;
  const char* family;
  int degree;
  double span;
  bool select;  // a span selection over three spans instead of one fit
};

// The checks on the calls of one call; `long_call`: whether it ran long
// enough (100 ms, five times the callback's interval) for calls while it
// ran.
void check_calls(const call_log& calls, bool long_call) {
  ASSERT_GE(calls.size(), 2u);
  const double total = calls.front().second;
  EXPECT_GE(total, 1.0);
  EXPECT_EQ(total, std::floor(total));
  EXPECT_EQ(calls.front().first, 0.0);
  double last = 0.0;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(calls[c].second, total) << "the total changed";
    EXPECT_EQ(calls[c].first, std::floor(calls[c].first));
    EXPECT_GE(calls[c].first, last);
    if (c + 1 < calls.size()) {
      EXPECT_LT(calls[c].first, total);
    }
    last = calls[c].first;
  }
  EXPECT_EQ(calls.back().first, total);
  if (!long_call) return;
  ASSERT_GE(calls.size(), 4u) << "no call while the work ran";
  const double before_end = calls[calls.size() - 2].first;
  EXPECT_GT(before_end, 0.0);
  EXPECT_GE(before_end, 0.4 * total) << "the estimate lies far above the work counted";
}

TEST(Progress, TotalFixedFromTheFirstCallAndDoneEndsAtIt) {
  const auto& api = model_library();
  const std::vector<progress_case> cases = {
      {"curve", 200000, 1, "interpolate", "gaussian", 2, 0.3, false},
      {"surface", 150000, 2, "interpolate", "gaussian", 2, 0.75, false},
      {"robust", 60000, 2, "interpolate", "symmetric", 1, 0.5, false},
      {"direct", 3000, 2, "direct", "gaussian", 2, 0.75, false},
      {"selection", 60000, 2, "interpolate", "gaussian", 2, 0.5, true},
      {"tiny", 40, 1, "interpolate", "gaussian", 2, 0.75, false},
  };
  for (const progress_case& pc : cases) {
    SCOPED_TRACE(pc.name);
    const testing::smooth_data d = make_smooth_data(pc.n, pc.p, 0.2, 91);
    for (int threads : {1, 0}) {
      SCOPED_TRACE(threads);
      quarvel_options o = default_options();
      o.surface = pc.surface;
      o.family = pc.family;
      o.degree = pc.degree;
      o.span = pc.span;
      o.threads = threads;
      if (std::string(pc.surface) == "direct") o.statistics = "none";
      call_log calls;
      const auto start = std::chrono::steady_clock::now();
      o.progress = record;
      o.progress_user = &calls;
      if (pc.select) {
        const double spans[] = {0.3, 0.5, 0.8};
        quarvel_span_score scores[3];
        int64_t best = -1;
        ASSERT_EQ(api.select_span(&o, pc.n, pc.p, d.x.data(), d.y.data(), nullptr, spans, 3, 0, scores, &best), 0)
            << api.last_error();
      } else {
        quarvel_model* m = nullptr;
        ASSERT_EQ(api.fit(&o, pc.n, pc.p, d.x.data(), d.y.data(), nullptr, &m), 0) << api.last_error();
        api.model_free(m);
      }
      check_calls(calls, std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100));
    }
  }
}

}  // namespace
}  // namespace quarvel
