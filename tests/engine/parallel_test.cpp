// Items of a parallel section: each runs once, the caller takes their
// results and their diagnostics in item order, and the caller's log ends as
// if the items had run on its own thread, whatever the number of threads.
#include "engine/parallel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/machine.h"

namespace quarvel {
namespace {

// Item i raises a report and a warning per unit of (i % 7) * 9 + 1, so that
// the log overflows its capacity across the items and within some of them.
void noisy_item(int item) {
  const int reports = (item % 7) * 9 + 1;
  for (int r = 0; r < reports; ++r) {
    report_error(100 + item % 50);
    const double value = item * 1000.0 + r;
    report_warning(item % 2 == 0 ? "even item" : "odd item", &value, 1, 1, 9);
  }
}

struct run_record {
  std::vector<int> after_order;
  std::vector<diagnostic> log;
  std::size_t dropped = 0;
  std::vector<int> counts;
  int even = 0, odd = 0;
};

run_record run_noisy(int items, int workers) {
  clear_diagnostics();
  report_message("before the section", 7);
  run_record r;
  run_items(
      items, workers, [](int item, int) { noisy_item(item); }, [&](int item) { r.after_order.push_back(item); });
  r.log = diagnostics();
  r.dropped = diagnostics_dropped();
  for (int c = 100; c < 150; ++c) r.counts.push_back(error_count(c));
  r.even = warning_count("even item");
  r.odd = warning_count("odd item");
  clear_diagnostics();
  return r;
}

bool same_log(const std::vector<diagnostic>& a, const std::vector<diagnostic>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].code != b[i].code || a[i].text != b[i].text || a[i].values != b[i].values)
      return false;
  }
  return true;
}

TEST(RunItems, LogAndOrderAsOnOneThread) {
  const run_record serial = run_noisy(40, 1);
  ASSERT_EQ(serial.after_order.size(), 40u);
  EXPECT_GT(serial.dropped, 0u);
  for (int workers : {2, 3, 8}) {
    SCOPED_TRACE(workers);
    const run_record parallel = run_noisy(40, workers);
    EXPECT_EQ(parallel.after_order, serial.after_order);
    EXPECT_TRUE(same_log(parallel.log, serial.log));
    EXPECT_EQ(parallel.dropped, serial.dropped);
    EXPECT_EQ(parallel.counts, serial.counts);
    EXPECT_EQ(parallel.even, serial.even);
    EXPECT_EQ(parallel.odd, serial.odd);
  }
}

// A failing item: its exception reaches the caller after every item has
// run, the items before it have been taken (after() and their reports), the
// ones after it have not, and the log held before the section is kept.
TEST(RunItems, FailureReachesTheCallerInItemOrder) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    clear_diagnostics();
    report_error(3);
    std::vector<int> taken;
    std::vector<int> ran(12, 0);
    EXPECT_THROW(run_items(
                     12, workers,
                     [&](int item, int) {
                       ran[static_cast<std::size_t>(item)] = 1;
                       report_error(10 + item);
                       if (item == 5) throw std::runtime_error("item 5");
                     },
                     [&](int item) { taken.push_back(item); }),
                 std::runtime_error);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(error_count(3), 1);
    for (int item = 0; item <= 5; ++item) EXPECT_EQ(error_count(10 + item), 1) << item;
    for (int item = 6; item < 12; ++item) EXPECT_EQ(error_count(10 + item), 0) << item;
    // On several threads every item runs; on one the section stops at the failure.
    if (workers > 1) {
      EXPECT_EQ(ran, std::vector<int>(12, 1));
    }
    clear_diagnostics();
  }
}

// The setting of the outermost scope holds; without a scope the work stays
// on the caller's thread; a library built with threads uses them.
TEST(ThreadScope, OuterSettingHoldsAndThreadsAreUsed) {
  EXPECT_EQ(call_threads(), 1);
  EXPECT_EQ(worker_count(100, 1e9), 1);
  {
    const call_scope outer(4, true);
    const call_scope inner(1, false);
    EXPECT_EQ(call_threads(), 4);
    EXPECT_TRUE(call_independent_fits());
    EXPECT_EQ(worker_count(1, 1e9), 1);
    EXPECT_EQ(worker_count(100, 1.0), 1);
    const int workers = worker_count(100, 1e9);
    if (workers > 1) {
      EXPECT_EQ(workers, 4);
      std::mutex guard;
      std::set<std::thread::id> seen;
      run_items(
          64, workers,
          [&](int, int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::lock_guard<std::mutex> lock(guard);
            seen.insert(std::this_thread::get_id());
          },
          [](int) {});
      EXPECT_GT(seen.size(), 1u);
    }
  }
  EXPECT_EQ(call_threads(), 1);
  EXPECT_FALSE(call_independent_fits());
  {
    const call_scope negative(-3, false);
    EXPECT_EQ(call_threads(), 1);
  }
}

}  // namespace
}  // namespace quarvel
