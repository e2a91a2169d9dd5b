// The model API under memory exhaustion, in process: every allocation of a
// fit, a prediction with standard errors, a load and a span selection is
// made to fail in turn (alone, and with every one after it).  Each failed
// call must return status 9, write none of its outputs and free everything
// it allocated; the next undisturbed call must give bitwise the results of
// an undisturbed one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/model.h"
#include "engine/machine.h"
#include "engine/workspace.h"
#include "quarvel_model.h"
#include "support/failing_allocator.h"
#include "support/reference_loess.h"

namespace quarvel {
namespace {

using failing_allocator::arm;
using failing_allocator::disarm;
using failing_allocator::state;

// The buffers of one call, all allocated before the count starts: while it
// runs, only the library allocates.
struct context {
  quarvel_model* model = nullptr;
  std::vector<double> values = std::vector<double>(8, -5.5), se = std::vector<double>(8, -5.5);
  quarvel_span_score scores[2];
  int64_t best = -1;
  context() { std::memset(scores, 0x5a, sizeof scores); }
};

// What a call wrote, as bytes (a model made is read out and freed); on
// failure it must be what a fresh context holds.
std::vector<unsigned char> outputs_of(context& c);

struct operation {
  const char* name;
  int (*call)(context&);
};

void PrintTo(const operation& o, std::ostream* os) { *os << o.name; }

struct outcome {
  int status = 0;
  std::vector<unsigned char> outputs;
  long long leaked = 0;
  long long allocations = 0;  // made by the call
};

outcome run_once(const operation& op, long long fail_at, bool persistent) {
  outcome r;
  context c;
  const long long live = state.live;
  arm(fail_at, persistent);
  r.status = op.call(c);
  disarm();
  r.allocations = state.allocations;
  r.outputs = outputs_of(c);
  r.leaked = state.live - live - static_cast<long long>(r.outputs.empty() ? 0 : 1);
  return r;
}

class ModelAllocationFailure : public ::testing::TestWithParam<operation> {};

TEST_P(ModelAllocationFailure, EveryAllocationPointFailsCleanly) {
  const operation& op = GetParam();
  run_once(op, 0, false);  // what the process keeps for good (its threads, constants made once)
  const outcome baseline = run_once(op, 0, false);
  const long long total = baseline.allocations;
  ASSERT_EQ(baseline.status, 0);
  ASSERT_EQ(baseline.leaked, 0);
  ASSERT_GT(total, 0);
  context fresh;
  const std::vector<unsigned char> untouched = outputs_of(fresh);
  for (bool persistent : {false, true}) {
    long long covered = 0;
    for (long long n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "allocation " << n << (persistent ? " onwards" : " alone"));
      const outcome r = run_once(op, n, persistent);
      EXPECT_EQ(r.leaked, 0);
      if (state.failures == 0) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.outputs, baseline.outputs);
        covered = n - 1;
        break;
      }
      if (r.status == 0) {
        EXPECT_EQ(r.outputs, baseline.outputs);  // a failure absorbed changes nothing
      } else {
        EXPECT_EQ(r.status, QUARVEL_NO_MEMORY);
        EXPECT_EQ(r.outputs, untouched);
      }
      const outcome again = run_once(op, 0, false);
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(again.outputs, baseline.outputs);
      if (HasFailure()) return;
    }
    EXPECT_EQ(covered, total);
    std::printf("[ %s ] allocation failing %s: %lld points\n", op.name, persistent ? "onwards" : "alone", covered);
  }
}

// The data of the operations, made before any counting.
struct fixture {
  testing::smooth_data d = testing::make_smooth_data(60, 2, 0.1, 71);
  std::vector<double> w = std::vector<double>(60, 1.0);
  std::vector<double> points = testing::make_smooth_data(8, 2, 0.0, 72).x;
  fixture() {
    for (int i = 0; i < 60; i += 7) w[static_cast<size_t>(i)] = 2.5;
  }
};
const fixture& data() {
  static const fixture f;
  return f;
}

quarvel_options options_for(const char* surface, const char* family, const char* statistics) {
  quarvel_options o;
  quarvel_options_init(&o, sizeof o);
  o.surface = surface;
  o.family = family;
  o.statistics = statistics;
  return o;
}

template <class T>
void append(std::vector<unsigned char>& out, const T* v, size_t count) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(v);
  out.insert(out.end(), b, b + count * sizeof(T));
}

std::vector<unsigned char> outputs_of(context& c) {
  std::vector<unsigned char> out;
  if (c.model != nullptr) {
    std::vector<double> fitted(60);
    quarvel_model_fitted(c.model, fitted.data());
    append(out, fitted.data(), fitted.size());
    quarvel_model_free(c.model);
    c.model = nullptr;
  }
  append(out, c.values.data(), c.values.size());
  append(out, c.se.data(), c.se.size());
  append(out, c.scores, 2);
  append(out, &c.best, 1);
  return out;
}

int fit_with(const quarvel_options& o, context& c) {
  return quarvel_fit(&o, 60, 2, data().d.x.data(), data().d.y.data(), data().w.data(), &c.model);
}

// A model made outside the count, kept for the operations that read one.
quarvel_model* shared_model(const char* surface) {
  static quarvel_model* interpolate = nullptr;
  static quarvel_model* direct = nullptr;
  quarvel_model*& m = std::strcmp(surface, "direct") == 0 ? direct : interpolate;
  if (m == nullptr) {
    const quarvel_options o = options_for(surface, "symmetric", "approximate");
    quarvel_fit(&o, 60, 2, data().d.x.data(), data().d.y.data(), data().w.data(), &m);
  }
  return m;
}

const std::vector<unsigned char>& saved_bytes() {
  static const std::vector<unsigned char> bytes = [] {
    size_t size = 0;
    quarvel_model_save(shared_model("interpolate"), nullptr, &size);
    std::vector<unsigned char> b(size);
    quarvel_model_save(shared_model("interpolate"), b.data(), &size);
    return b;
  }();
  return bytes;
}

const quarvel_options& options_of(int which) {
  static const quarvel_options o[3] = {options_for("interpolate", "gaussian", "exact"),
                                       options_for("interpolate", "symmetric", "approximate"),
                                       options_for("direct", "gaussian", "exact")};
  return o[which];
}

const operation operations[] = {
    {"fit_interpolate_exact", [](context& c) { return fit_with(options_of(0), c); }},
    {"fit_interpolate_robust", [](context& c) { return fit_with(options_of(1), c); }},
    {"fit_direct_exact", [](context& c) { return fit_with(options_of(2), c); }},
    {"predict_interpolate_with_errors",
     [](context& c) {
       return quarvel_predict(shared_model("interpolate"), 8, data().points.data(), c.values.data(), c.se.data());
     }},
    {"predict_direct_with_errors",
     [](context& c) {
       return quarvel_predict(shared_model("direct"), 8, data().points.data(), c.values.data(), c.se.data());
     }},
    // The first standard errors of a model form its operator's factor,
    // which the model keeps.
    {"fit_then_first_errors",
     [](context& c) {
       int status = fit_with(options_of(1), c);
       if (status == 0) status = quarvel_predict(c.model, 8, data().points.data(), c.values.data(), c.se.data());
       if (status != 0) {
         quarvel_model_free(c.model);
         c.model = nullptr;
       }
       return status;
     }},
    {"load", [](context& c) { return quarvel_model_load(saved_bytes().data(), saved_bytes().size(), &c.model); }},
    {"select_span",
     [](context& c) {
       static const double spans[] = {0.4, 0.8};
       return quarvel_select_span(&options_of(0), 60, 2, data().d.x.data(), data().d.y.data(), nullptr, spans, 2,
                                  QUARVEL_CRITERION_GCV, c.scores, &c.best);
     }},
};

INSTANTIATE_TEST_SUITE_P(Api, ModelAllocationFailure, ::testing::ValuesIn(operations),
                         [](const ::testing::TestParamInfo<operation>& info) { return std::string(info.param.name); });

// A call in a new thread leaves nothing allocated behind: the diagnostic log
// and the working vectors of the local fits are freed when the call ends,
// not when the thread does.  A model a call makes is freed before counting;
// the shared models have formed what they keep for their standard errors
// (at their first prediction with them) before.  (The worker runs while the
// main thread waits in join, so the counters see only the worker.)
TEST(PerThreadMemory, AModelCallKeepsNothingInItsThread) {
  for (const char* surface : {"interpolate", "direct"}) {
    context c;
    ASSERT_EQ(quarvel_predict(shared_model(surface), 8, data().points.data(), c.values.data(), c.se.data()), 0);
  }
  saved_bytes();
  for (const operation& op : operations) {
    context c;
    int status = -1;
    long long kept = -1;
    std::thread worker([&] {
      const long long before = state.live;
      status = op.call(c);
      quarvel_model_free(c.model);
      c.model = nullptr;
      kept = state.live - before;
    });
    worker.join();
    EXPECT_EQ(status, 0) << op.name;
    EXPECT_EQ(kept, 0) << op.name;
  }
}

// A problem whose engine tables would start beyond the 32-bit slots is
// status 9 with its own reason, not "memory could not be allocated": no
// amount of memory would fit it.  (A real one needs gigabytes of input; the
// engine's refusal itself is tested with the layout.)
TEST(ModelFailureReasons, TablesBeyondTheSlotsSayNIsTooLargeForP) {
  EXPECT_EQ(api::guarded([]() -> int { throw work_length_error(); }), QUARVEL_NO_MEMORY);
  EXPECT_NE(std::strstr(quarvel_last_error(), "n is too large for p"), nullptr) << quarvel_last_error();
  EXPECT_EQ(api::guarded([]() -> int { throw std::bad_alloc(); }), QUARVEL_NO_MEMORY);
  EXPECT_STREQ(quarvel_last_error(), "memory could not be allocated");
}

}  // namespace
}  // namespace quarvel
