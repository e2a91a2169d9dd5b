// Hosts that call the entry from several threads at once.  The library keeps
// its working state per thread, so concurrent calls on different data must
// give bitwise the results of the same calls made one after another on one
// thread (and, under the thread sanitizer, touch no shared state).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"

namespace quarvel {
namespace {

using testing::make_smooth_data;
using testing::smooth_data;
using testing::same_bits;

constexpr int thread_count = 8;
constexpr int calls_per_thread = 50;

// One smoothing job and what the entry returned for it.
struct job {
  int n = 0, p = 0, m = 0;
  std::vector<double> x, y, new_points;
  double error = 0;
  std::vector<double> fitted, predicted, scaled_points;
};

// Job c of thread t: p cycles through 1..4 and n through 480..520, so both
// method keys (below and from 500 observations on) run in every thread.
job make_job(int t, int c) {
  job j;
  j.p = 1 + (t + c) % 4;
  j.n = 480 + (7 * c + 13 * t) % 41;
  j.m = 10 + (c + t) % 7;
  const unsigned seed = static_cast<unsigned>(1000 * t + c + 1);
  smooth_data d = make_smooth_data(j.n, j.p, 0.2, seed);
  j.x = d.x;
  j.y = d.y;
  smooth_data z = make_smooth_data(j.m, j.p, 0.0, seed + 50000);
  j.new_points = z.x;
  return j;
}

void run(job& j) {
  j.fitted.assign(static_cast<std::size_t>(j.n), -1.0);
  j.predicted.assign(static_cast<std::size_t>(j.m), -1.0);
  j.scaled_points = j.new_points;
  j.error = 0;
  const double n = j.n, p = j.p, m = j.m, degree = 1;
  EXPECT_EQ(quarveldll(j.x.data(), j.y.data(), &n, &p, j.fitted.data(), j.predicted.data(), j.scaled_points.data(),
                       &m, nullptr, &degree, nullptr, &j.error),
            0);
}

TEST(ConcurrentHosts, ThreadsGiveTheResultsOfSerialCalls) {
  std::vector<std::vector<job>> serial(thread_count), concurrent(thread_count);
  int below = 0, from = 0;
  for (int t = 0; t < thread_count; ++t)
    for (int c = 0; c < calls_per_thread; ++c) {
      serial[t].push_back(make_job(t, c));
      (serial[t].back().n < 500 ? below : from) += 1;
    }
  ASSERT_GT(below, 0);
  ASSERT_GT(from, 0);
  concurrent = serial;

  for (auto& jobs : serial)
    for (job& j : jobs) {
      run(j);
      ASSERT_EQ(j.error, 0.0) << "n " << j.n << ", p " << j.p;
    }

  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([&concurrent, t] {
      for (job& j : concurrent[t]) run(j);
    });
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < thread_count; ++t)
    for (int c = 0; c < calls_per_thread; ++c) {
      const job& a = serial[t][c];
      const job& b = concurrent[t][c];
      SCOPED_TRACE(::testing::Message() << "thread " << t << ", call " << c << ", n " << a.n << ", p " << a.p);
      EXPECT_EQ(b.error, 0.0);
      EXPECT_TRUE(same_bits(a.fitted, b.fitted));
      EXPECT_TRUE(same_bits(a.predicted, b.predicted));
      EXPECT_TRUE(same_bits(a.scaled_points, b.scaled_points));
    }
}

}  // namespace
}  // namespace quarvel
