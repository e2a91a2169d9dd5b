// Many threads predicting from one model at once (and fitting, saving and
// reading out beside them).  A model is immutable after its fit and the
// engine's working state is per thread, so every concurrent result must be
// bitwise the serial one; under the thread sanitizer (./run sanitize) no
// shared state may be touched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/model_library.h"
#include "support/reference_loess.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::model_library;

constexpr int thread_count = 8;
constexpr int rounds = 6;

TEST(ConcurrentPredictions, OnOneModelGiveTheSerialResultsBitwise) {
  const auto& api = model_library();
  const int n = 150, p = 2, m = 40;
  const testing::smooth_data d = make_smooth_data(n, p, 0.1, 61);
  const std::vector<double> points = make_smooth_data(m, p, 0.0, 62).x;
  for (const char* surface : {"interpolate", "direct"}) {
    SCOPED_TRACE(surface);
    quarvel_options o = default_options();
    o.surface = surface;
    o.family = "symmetric";
    model_handle model = fit_model(o, d.x, d.y, p);
    std::vector<double> values(m), se(m);
    ASSERT_EQ(api.predict(model.get(), m, points.data(), values.data(), se.data()), 0);
    size_t saved = 0;
    ASSERT_EQ(api.model_save(model.get(), nullptr, &saved), 0);

    std::vector<int> faults(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        std::vector<double> v(m), e(m), fitted(n);
        std::vector<unsigned char> bytes(saved);
        for (int r = 0; r < rounds; ++r) {
          // Odd threads ask without standard errors; every thread also reads
          // out and saves the model, and fits a model of its own.
          const bool with_se = t % 2 == 0;
          if (api.predict(model.get(), m, points.data(), v.data(), with_se ? e.data() : nullptr) != 0 ||
              std::memcmp(v.data(), values.data(), m * sizeof(double)) != 0 ||
              (with_se && std::memcmp(e.data(), se.data(), m * sizeof(double)) != 0))
            ++faults[t];
          size_t size = saved;
          if (api.model_save(model.get(), bytes.data(), &size) != 0 || api.model_fitted(model.get(), fitted.data()))
            ++faults[t];
          quarvel_model* own = nullptr;
          if (api.fit(&o, n, p, d.x.data(), d.y.data(), nullptr, &own) != 0) ++faults[t];
          api.model_free(own);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < thread_count; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
  }
}

// A model forms the factor of its standard errors at the first request:
// many threads asking at once on a fresh model all get the results of a
// twin model asked alone, bitwise, and the factor is formed once (under
// the thread sanitizer, without a race).
TEST(ConcurrentPredictions, TheFirstStandardErrorsOfAFreshModelAreFormedOnce) {
  const auto& api = model_library();
  const int n = 400, p = 2, m = 30;
  const testing::smooth_data d = make_smooth_data(n, p, 0.1, 63);
  const std::vector<double> points = make_smooth_data(m, p, 0.0, 64).x;
  quarvel_options o = default_options();
  o.span = 0.3;
  model_handle twin = fit_model(o, d.x, d.y, p), fresh = fit_model(o, d.x, d.y, p);
  std::vector<double> values(m), se(m);
  ASSERT_EQ(api.predict(twin.get(), m, points.data(), values.data(), se.data()), 0);
  std::vector<int> faults(thread_count, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> v(m), e(m);
      ready.fetch_add(1);
      while (ready.load() < thread_count) std::this_thread::yield();
      if (api.predict(fresh.get(), m, points.data(), v.data(), e.data()) != 0 ||
          std::memcmp(v.data(), values.data(), m * sizeof(double)) != 0 ||
          std::memcmp(e.data(), se.data(), m * sizeof(double)) != 0)
        ++faults[t];
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

// The setting changed while other threads predict: every prediction is
// bitwise the first (the setting is read once per call, atomically).
TEST(ConcurrentPredictions, GiveTheSameResultsWhileTheModelsThreadsChange) {
  const auto& api = model_library();
  const int m = 50;
  const testing::smooth_data d = make_smooth_data(200, 1, 0.1, 73);
  model_handle model = fit_model(default_options(), d.x, d.y, 1);
  const std::vector<double> points = make_smooth_data(m, 1, 0.0, 74).x;
  std::vector<double> se;
  const std::vector<double> values = testing::predict_values(model.get(), points, 1, &se);
  std::vector<int> faults(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> v(m), e(m);
      for (int r = 0; r < 20; ++r) {
        if (t == 0) {
          if (api.model_set_threads(model.get(), r % 3) != 0) ++faults[t];
          continue;
        }
        if (api.predict(model.get(), m, points.data(), v.data(), e.data()) != 0 ||
            std::memcmp(v.data(), values.data(), m * sizeof(double)) != 0 ||
            std::memcmp(e.data(), se.data(), m * sizeof(double)) != 0)
          ++faults[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarvel
