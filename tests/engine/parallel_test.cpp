// Items of a parallel section: each runs once, the caller takes their
// results and their diagnostics in item order, and the call's log ends as
// if the items had run on its own thread, whatever the number of threads.
#include "engine/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/machine.h"

namespace quarvel {
namespace {

// Item i raises a report and a warning per unit of (i % 7) * 9 + 1, so that
// the log overflows its capacity across the items and within some of them.
void noisy_item(diagnostics& log, int item) {
  const int reports = (item % 7) * 9 + 1;
  for (int r = 0; r < reports; ++r) {
    log.error(100 + item % 50);
    const double value = item * 1000.0 + r;
    log.warning(item % 2 == 0 ? "even item" : "odd item", &value, 1);
  }
}

// A context of `threads` threads.
call_settings threads_of(int threads) {
  call_settings settings;
  settings.threads = threads;
  return settings;
}

struct run_record {
  std::vector<int> after_order;
  std::vector<diagnostic> log;
  std::size_t dropped = 0;
  std::vector<int> counts;
  int even = 0, odd = 0;
};

run_record run_noisy(int items, int workers) {
  fit_context ctx(threads_of(workers));
  ctx.log.message("before the section", 7);
  run_record r;
  run_items(
      ctx, items, workers, [](int item, int, fit_context& item_ctx) { noisy_item(item_ctx.log, item); },
      [&](int item) { r.after_order.push_back(item); });
  r.log = ctx.log.entries();
  r.dropped = ctx.log.dropped();
  for (int c = 100; c < 150; ++c) r.counts.push_back(ctx.log.error_count(c));
  r.even = ctx.log.warning_count("even item");
  r.odd = ctx.log.warning_count("odd item");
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
    fit_context ctx(threads_of(workers));
    ctx.log.error(3);
    std::vector<int> taken;
    std::vector<int> ran(12, 0);
    EXPECT_THROW(run_items(
                     ctx, 12, workers,
                     [&](int item, int, fit_context& item_ctx) {
                       ran[static_cast<std::size_t>(item)] = 1;
                       item_ctx.log.error(10 + item);
                       if (item == 5) throw std::runtime_error("item 5");
                     },
                     [&](int item) { taken.push_back(item); }),
                 std::runtime_error);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ctx.log.error_count(3), 1);
    for (int item = 0; item <= 5; ++item) EXPECT_EQ(ctx.log.error_count(10 + item), 1) << item;
    for (int item = 6; item < 12; ++item) EXPECT_EQ(ctx.log.error_count(10 + item), 0) << item;
    // On several threads every item runs; on one the section stops at the failure.
    if (workers > 1) {
      EXPECT_EQ(ran, std::vector<int>(12, 1));
    }
  }
}

// The items on other threads report to contexts of their own, of one thread
// (the sections they start stay on their thread) and the call's order of
// selection, and the call takes their counts of comparisons in item order.
TEST(RunItems, ItemsHaveContextsOfOneThreadOfTheCall) {
  call_settings settings = threads_of(4);
  settings.independent_fits = true;
  fit_context ctx(settings);
  ctx.thresholds.min_parallel_work = 0.0;
  std::vector<int> threads(32, 0), independent(32, 0), inner(32, 0);
  run_items(
      ctx, 32, worker_count(ctx, 32, 1e9),
      [&](int item, int, fit_context& item_ctx) {
        const std::size_t i = static_cast<std::size_t>(item);
        threads[i] = item_ctx.settings.threads;
        independent[i] = item_ctx.settings.independent_fits ? 1 : 0;
        inner[i] = worker_count(item_ctx, 100, 1e9);
        item_ctx.select_comparisons += item;
      },
      [](int) {});
  EXPECT_EQ(ctx.select_comparisons, 31 * 32 / 2);
  EXPECT_EQ(independent, std::vector<int>(32, 1));
  if (worker_count(ctx, 32, 1e9) > 1) {
    EXPECT_EQ(inner, std::vector<int>(32, 1));
    for (int t : threads) EXPECT_TRUE(t == 1 || t == 4);
  }
}

// A team's members each run one item at a time: an item may use its
// member's scratch.  Every item runs once, on a member below members().
TEST(SectionTeam, MembersRunOneItemAtATime) {
  for (int workers : {1, 3, 6}) {
    SCOPED_TRACE(workers);
    constexpr int items = 400;
    std::vector<int> ran(items, 0);
    bool overlapped = false, outside = false;
    fit_context ctx(threads_of(workers));
    with_section_team(ctx, workers, [&](section_team& team) {
      const int members = team.members();
      EXPECT_GE(members, 1);
      EXPECT_LE(members, workers);
      std::vector<std::atomic<int>> busy(static_cast<std::size_t>(members));
      std::vector<std::atomic<int>> hits(items);
      for (int round = 0; round < 3; ++round) {
        team.run(items, [&](int item, int member) {
          if (member < 0 || member >= members) {
            outside = true;
            return;
          }
          std::atomic<int>& flag = busy[static_cast<std::size_t>(member)];
          if (flag.exchange(1) != 0) overlapped = true;
          std::this_thread::sleep_for(std::chrono::microseconds(item % 5 == 0 ? 50 : 1));
          hits[static_cast<std::size_t>(item)].fetch_add(1);
          flag.store(0);
        });
      }
      for (int item = 0; item < items; ++item) ran[static_cast<std::size_t>(item)] = hits[static_cast<std::size_t>(item)];
    });
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outside);
    EXPECT_EQ(ran, std::vector<int>(items, 3));
  }
}

// A context's setting decides the threads: the default keeps the work on
// the caller's thread; a library built with threads uses them; a negative
// count counts as 1.
TEST(CallSettings, ThreadsOfTheContextAreUsed) {
  {
    fit_context alone;
    EXPECT_EQ(alone.settings.threads, 1);
    EXPECT_FALSE(alone.settings.independent_fits);
    EXPECT_EQ(worker_count(alone, 100, 1e9), 1);
  }
  fit_context ctx(threads_of(4));
  EXPECT_EQ(worker_count(ctx, 1, 1e9), 1);
  EXPECT_EQ(worker_count(ctx, 100, 1.0), 1);
  const int workers = worker_count(ctx, 100, 1e9);
  if (workers > 1) {
    EXPECT_EQ(workers, 4);
    // No more threads than the rounds of items need.
    EXPECT_EQ(worker_count(ctx, 3, 1e9), 3);
    EXPECT_EQ(worker_count(ctx, 5, 1e9), 3);
    EXPECT_EQ(worker_count(ctx, 8, 1e9), 4);
    EXPECT_EQ(worker_count(ctx, 9, 1e9), 3);
    std::mutex guard;
    std::set<std::thread::id> seen;
    run_items(
        ctx, 64, workers,
        [&](int, int, fit_context&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::lock_guard<std::mutex> lock(guard);
          seen.insert(std::this_thread::get_id());
        },
        [](int) {});
    EXPECT_GT(seen.size(), 1u);
  }
  const fit_context negative(threads_of(-3));
  EXPECT_EQ(negative.settings.threads, 1);
}


// The figure handed as done follows the counted work up to 90 % of the
// plan's, then rises towards the total without reaching it, however far the
// work overruns the estimate; it never decreases and stays whole.
TEST(Progress, ShownFigureFollowsTheWorkAndStaysBelowTheTotal) {
  progress_plan plan;
  plan.total = 200;
  plan.work = 1000;
  EXPECT_EQ(progress_shown(plan, 0), 0);
  EXPECT_EQ(progress_shown(plan, 500), 100);
  EXPECT_EQ(progress_shown(plan, 900), 180);
  double last = 0;
  for (double work = 0; work < 1e5; work = work * 1.01 + 1) {
    const double shown = progress_shown(plan, work);
    EXPECT_GE(shown, last) << work;
    EXPECT_LE(shown, plan.total - 1) << work;
    EXPECT_EQ(shown, std::floor(shown)) << work;
    last = shown;
  }
  EXPECT_EQ(last, plan.total - 1);
  plan.total = 1;
  EXPECT_EQ(progress_shown(plan, 1e9), 0);
}

struct progress_calls {
  std::vector<std::pair<double, double>> calls;
  std::vector<std::thread::id> threads;
  int cancel_at = -1;  // the call (0-based) that asks to stop
};

int note_progress(double done, double total, void* user) {
  progress_calls* log = static_cast<progress_calls*>(user);
  log->calls.emplace_back(done, total);
  log->threads.push_back(std::this_thread::get_id());
  return static_cast<int>(log->calls.size()) - 1 == log->cancel_at;
}

// Two sections of slow items under a callback: it is called on the caller's
// thread only, at most once per 20 ms since the scope opened, with the
// plan's total every time and done the work counted so far scaled by the
// plan (the items of the finished sections and those of the current one
// settled so far), never decreasing and below the total; a serial section
// reports through progress_step.  Asking to stop ends the section with
// call_cancelled: no after() runs on several threads, the items not yet
// started are skipped.
TEST(Progress, ReportedOnTheCallersThreadAndCancels) {
  const int items = 40;
  const auto slow = [](int, int, fit_context&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  progress_plan plan;
  plan.total = 50;
  plan.work = 2.0 * items * 3.0;  // two sections of local fits of 3 each
  plan.fit_work = 3.0;
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    progress_calls log;
    const auto start = std::chrono::steady_clock::now();
    {
      call_settings settings = threads_of(workers);
      settings.progress = note_progress;
      settings.progress_user = &log;
      settings.plan = plan;
      fit_context ctx(settings);
      run_items(ctx, items, workers, slow, [](int) {});
      for (int i = 1; i <= items; ++i) {
        slow(i, 0, ctx);
        progress_step(ctx, i, items);
      }
      progress_section_done(ctx, items);
      EXPECT_EQ(progress_done(ctx), plan.work);
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(log.calls.empty());
    EXPECT_LE(static_cast<double>(log.calls.size()), elapsed_ms / 20.0);
    double last = 0.0;
    for (std::size_t c = 0; c < log.calls.size(); ++c) {
      EXPECT_GE(log.calls[c].first, last);
      EXPECT_LT(log.calls[c].first, plan.total);
      EXPECT_EQ(log.calls[c].first, std::floor(log.calls[c].first));
      EXPECT_EQ(log.calls[c].second, plan.total);
      EXPECT_EQ(log.threads[c], std::this_thread::get_id());
      last = log.calls[c].first;
    }
    // Past half the work the figure has moved.
    EXPECT_GT(last, 0.0);
    // Without a callback nothing is called and nothing is counted.
    const std::size_t calls = log.calls.size();
    fit_context quiet(threads_of(workers));
    progress_step(quiet, 1, 1);
    run_items(quiet, items, 1, slow, [](int) {});
    EXPECT_EQ(log.calls.size(), calls);
    EXPECT_EQ(progress_done(quiet), 0.0);

    log = progress_calls{};
    log.cancel_at = 0;
    // 100 items of 5 ms: the first call, 20 ms in, comes long before the end.
    std::vector<int> ran(100, 0);
    int taken = 0;
    {
      call_settings settings = threads_of(workers);
      settings.progress = note_progress;
      settings.progress_user = &log;
      fit_context ctx(settings);
      EXPECT_THROW(run_items(
                       ctx, 100, workers,
                       [&](int item, int, fit_context&) {
                         ran[static_cast<std::size_t>(item)] = 1;
                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       },
                       [&](int) { ++taken; }),
                   call_cancelled);
    }
    EXPECT_EQ(log.calls.size(), 1u);
    int started = 0;
    for (int r : ran) started += r;
    EXPECT_LT(started, 100);
    if (workers > 1) {
      EXPECT_EQ(taken, 0);
    } else {
      EXPECT_EQ(taken, started);
    }
  }
}

}  // namespace
}  // namespace quarvel
