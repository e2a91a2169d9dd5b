// The thread setting of an existing model: quarvel_model_set_threads refuses
// bad input, a loaded model predicts bitwise the same on any number of
// threads, and a setting of 1 keeps a prediction large enough for several
// threads on the caller's thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/model_library.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::model_library;
using testing::predict_values;
using testing::same_bits;

int model_threads(const quarvel_model* m) {
  quarvel_options o;
  o.size = sizeof o;
  EXPECT_EQ(model_library().model_options(m, &o), 0);
  return o.threads;
}

// A model fitted with `threads`, saved and loaded again.
model_handle loaded_model(int n, int threads) {
  const auto& api = model_library();
  const testing::smooth_data d = make_smooth_data(n, 1, 0.1, 71);
  quarvel_options o = default_options();
  o.threads = threads;
  model_handle fitted = fit_model(o, d.x, d.y, 1);
  size_t size = 0;
  EXPECT_EQ(api.model_save(fitted.get(), nullptr, &size), 0);
  std::vector<unsigned char> bytes(size);
  EXPECT_EQ(api.model_save(fitted.get(), bytes.data(), &size), 0);
  model_handle loaded;
  EXPECT_EQ(api.model_load(bytes.data(), bytes.size(), loaded.out()), 0) << api.last_error();
  return loaded;
}

// The threads of this process (Linux: the entries of /proc/self/task); 0
// where it cannot be read.
int process_threads() {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    ++count;
  return error ? 0 : count;
}

TEST(ModelThreads, SetThreadsRefusesBadInputAndKeepsTheSetting) {
  const auto& api = model_library();
  model_handle m = loaded_model(100, 1);
  EXPECT_EQ(model_threads(m.get()), 0) << "a loaded model starts with 0";
  EXPECT_EQ(api.model_set_threads(nullptr, 1), 10);
  EXPECT_STREQ(api.last_error(), "model is null");
  ASSERT_EQ(api.model_set_threads(m.get(), 3), 0);
  for (int bad : {-1, -2147483647 - 1}) {
    EXPECT_EQ(api.model_set_threads(m.get(), bad), 11);
    EXPECT_EQ(std::string(api.last_error()), "threads " + std::to_string(bad) + " is negative");
    EXPECT_EQ(model_threads(m.get()), 3) << "a refused setting leaves the model's";
  }
  for (int good : {0, 1, 2147483647}) {
    ASSERT_EQ(api.model_set_threads(m.get(), good), 0);
    EXPECT_EQ(model_threads(m.get()), good);
  }
  // A fit's setting is the model's until changed.
  const testing::smooth_data d = make_smooth_data(100, 1, 0.1, 72);
  quarvel_options o = default_options();
  o.threads = 5;
  model_handle fitted = fit_model(o, d.x, d.y, 1);
  EXPECT_EQ(model_threads(fitted.get()), 5);
}

// 2^19 points (128 blocks of the surface's evaluation, each point costing
// half an observation visited with one predictor): work enough for several
// threads.  The setting of 1 comes first, while the process has
// no other thread, so that any thread the prediction started would remain
// (the library's pooled threads outlive the call that started them).
TEST(ModelThreads, LoadedModelPredictsBitwiseOnAnyThreadsAndOneStaysOnTheCaller) {
  const auto& api = model_library();
  const int m = 1 << 19, m_se = 300;
  model_handle model = loaded_model(1000, 1);
  const std::vector<double> points = make_smooth_data(m, 1, 0.0, 73).x;
  const std::vector<double> se_points(points.begin(), points.begin() + m_se);

  ASSERT_EQ(api.model_set_threads(model.get(), 1), 0);
  const int before = process_threads();
  std::vector<double> se_one;
  const std::vector<double> one = predict_values(model.get(), points, 1);
  const std::vector<double> at_se_one = predict_values(model.get(), se_points, 1, &se_one);
  if (before > 0) {
    EXPECT_EQ(process_threads(), before) << "threads 1 started threads";
  }

  for (int threads : {2, 0}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(api.model_set_threads(model.get(), threads), 0);
    std::vector<double> se;
    EXPECT_TRUE(same_bits(predict_values(model.get(), points, 1), one));
    EXPECT_TRUE(same_bits(predict_values(model.get(), se_points, 1, &se), at_se_one));
    EXPECT_TRUE(same_bits(se, se_one));
#if QUARVEL_MODEL_THREADED
    // The observation itself works: the same prediction on 2 threads
    // starts one.
    if (threads == 2 && before > 0) {
      EXPECT_GT(process_threads(), before);
    }
#endif
  }
}

// The points' groups at a size found in blocks on threads: the blocks whose
// points all lie in the box and those holding a point without a value or
// outside it (at the start, in the middle, at the end of a block, and a run
// of them), by predictor and by observation.  Every value is that of the
// point predicted alone, bit for bit, on 1, 3 and all threads: NaN for a
// point with a NaN coordinate, and for one outside the box unless the model
// extrapolates, when a local fit gives it.
TEST(ModelThreads, PointsInAndOutOfTheBoxAreGroupedInBlocksOnThreads) {
  const auto& api = model_library();
  const int m = 1 << 17, p = 2;
  const testing::smooth_data d = make_smooth_data(300, p, 0.1, 75);
  std::vector<double> points = make_smooth_data(m, p, 0.0, 76).x;
  // The odd points: a coordinate outside the box, or NaN.
  const std::vector<int> odd = {0, 1, 4000, 65535, 65536, 70001, 70002, 70003, 90000, m - 1};
  for (std::size_t k = 0; k < odd.size(); ++k)
    points[static_cast<std::size_t>(odd[k] + (k % 2 == 0 ? 0 : m))] = k % 3 == 0 ? NAN : k % 3 == 1 ? 3.0 : -2.0;
  std::vector<double> rows(points.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < p; ++j) rows[static_cast<std::size_t>(i * p + j)] = points[static_cast<std::size_t>(j * m + i)];
  for (int extrapolate : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "extrapolate " << extrapolate);
    quarvel_options o = default_options();
    o.extrapolate = extrapolate;
    o.threads = 1;
    model_handle model = fit_model(o, d.x, d.y, p);
    ASSERT_NE(model.get(), nullptr);
    // The odd points and two in the box, each predicted alone.
    std::vector<int> probes = odd;
    probes.push_back(2);
    probes.push_back(80000);
    std::vector<double> alone;
    for (std::size_t k = 0; k < probes.size(); ++k) {
      const double a = points[static_cast<std::size_t>(probes[k])], b = points[static_cast<std::size_t>(m + probes[k])];
      alone.push_back(predict_values(model.get(), {a, b}, p)[0]);
      const bool outside = k < odd.size() && !std::isnan(a) && !std::isnan(b);
      EXPECT_EQ(std::isnan(alone[k]), k < odd.size() && !(outside && extrapolate)) << probes[k];
    }
    std::vector<double> first;
    for (int threads : {1, 3, 0}) {
      for (int layout : {QUARVEL_LAYOUT_PREDICTOR_MAJOR, QUARVEL_LAYOUT_OBSERVATION_MAJOR}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads, layout " << layout);
        ASSERT_EQ(api.model_set_threads(model.get(), threads), 0);
        std::vector<double> values(static_cast<std::size_t>(m), -7.0);
        const double* given = layout == QUARVEL_LAYOUT_PREDICTOR_MAJOR ? points.data() : rows.data();
        ASSERT_EQ(api.predict_layout(model.get(), m, given, layout, values.data(), nullptr, nullptr, nullptr), 0);
        for (std::size_t k = 0; k < probes.size(); ++k)
          EXPECT_TRUE(same_bits({values[static_cast<std::size_t>(probes[k])]}, {alone[k]})) << probes[k];
        if (first.empty()) first = values;
        EXPECT_TRUE(same_bits(values, first));
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
