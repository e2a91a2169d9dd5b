#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "engine/machine.h"

#ifdef QUARVEL_THREADED
#include "engine/thread_pool.h"
#endif

namespace quarvel {

#ifdef QUARVEL_THREADED
void team_release::operator()(thread_team* team) const noexcept { delete team; }
#else
// The serial build makes no team.
void team_release::operator()(thread_team*) const noexcept {}
#endif

fit_context::fit_context(const call_settings& call) : settings(call) {
  if (settings.threads < 0) settings.threads = 1;
  sections.last = std::chrono::steady_clock::now();
}

fit_context::fit_context(const fit_context& call, item_tag) : thresholds(call.thresholds) {
  settings.threads = 1;
  settings.independent_fits = call.settings.independent_fits;
}

fit_context fit_context::for_item(const fit_context& call) { return fit_context(call, item_tag{}); }

namespace {

// The minimum time between two calls of the callback.
constexpr std::chrono::milliseconds progress_interval(20);

// What an item of a section counts: item_work, or a local fit's.
double work_of(const fit_context& ctx, double item_work) {
  return item_work == a_local_fit ? ctx.settings.plan.fit_work : item_work;
}

// Calls the callback when it is due (on the caller's thread), with the work
// of `finished` more items of `item_work` each: true when it asks to stop.
bool progress_says_stop(fit_context& ctx, double finished, double item_work) {
  const call_settings& call = ctx.settings;
  fit_context::section_state& state = ctx.sections;
  if (call.progress == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - state.last < progress_interval) return false;
  state.last = now;
  state.shown = std::max(state.shown, progress_shown(call.plan, state.done + finished * work_of(ctx, item_work)));
  return call.progress(state.shown, call.plan.total, call.progress_user) != 0;
}

#ifdef QUARVEL_THREADED
// The threads the call's setting allows: the setting, or the threads of the
// process's affinity mask for 0 (read once per call); at most a team's.
int setting_threads(fit_context& ctx) {
  if (ctx.settings.threads != 0) return std::min(ctx.settings.threads, max_team_members);
  int& resolved = ctx.sections.resolved_threads;
  if (resolved == 0) resolved = std::min(affinity_threads(), max_team_members);
  return resolved;
}

// The team a section runs on: the call's own (made by its first section on
// threads, with the threads its setting allows), null when the setting
// allows one thread.
thread_team* team_of(fit_context& ctx) {
  const int threads = setting_threads(ctx);
  if (threads <= 1) return nullptr;
  if (!ctx.sections.team) ctx.sections.team.reset(new thread_team(threads));
  return ctx.sections.team.get();
}
#endif

}  // namespace

int worker_budget(fit_context& ctx, double work) {
#ifdef QUARVEL_THREADED
  if (ctx.settings.threads == 1 || work < ctx.thresholds.min_parallel_work) return 1;
  return setting_threads(ctx);
#else
  static_cast<void>(ctx);
  static_cast<void>(work);
  return 1;
#endif
}

int worker_count(fit_context& ctx, int items, double work) {
  const int threads = worker_budget(ctx, work);
  if (threads <= 1 || items <= 1) return 1;
  if (threads >= items) return items;
  // As many threads as the rounds of items need: 18 items on 15 threads take
  // two rounds, which 9 threads do as well, with fewer arrays to set up.
  const int rounds = (items + threads - 1) / threads;
  return (items + rounds - 1) / rounds;
}

void run_items(fit_context& ctx, int items, int workers,
               const std::function<void(int item, int worker, fit_context& item_ctx)>& body,
               const std::function<void(int item)>& after, double item_work) {
#ifdef QUARVEL_THREADED
  thread_team* team = workers > 1 && items > 1 ? team_of(ctx) : nullptr;
  if (team != nullptr) {
    // Each item reports to a context of its own, whose log and count are
    // kept for the caller; a failure is kept for the caller as well.
    std::vector<diagnostics> logs(static_cast<std::size_t>(items));
    std::vector<long long> comparisons(static_cast<std::size_t>(items), 0);
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(items));
    // settled: the items finished or skipped.  Only the caller's thread
    // (member 0 of the team) reads the progress state and calls the
    // callback, after each item it runs and while it waits for the others.
    std::atomic<int> settled{0};
    std::atomic<bool> stop{false};
    const std::function<void()> watch = [&] {
      if (stop.load(std::memory_order_relaxed)) return;
      try {
        if (progress_says_stop(ctx, settled.load(std::memory_order_relaxed), item_work))
          stop.store(true, std::memory_order_relaxed);
      } catch (...) {
        // A callback that throws stops the call as well.
        stop.store(true, std::memory_order_relaxed);
      }
    };
    team->run(
        items, workers,
        [&](int item, int worker) {
          const std::size_t i = static_cast<std::size_t>(item);
          if (!stop.load(std::memory_order_relaxed)) {
            try {
              fit_context item_ctx = fit_context::for_item(ctx);
              try {
                body(item, worker, item_ctx);
              } catch (...) {
                failures[i] = std::current_exception();
              }
              logs[i] = std::move(item_ctx.log);
              comparisons[i] = item_ctx.select_comparisons;
            } catch (...) {
              if (!failures[i]) failures[i] = std::current_exception();
            }
          }
          settled.fetch_add(1, std::memory_order_acq_rel);
        },
        ctx.settings.progress != nullptr ? &watch : nullptr);
    if (stop.load()) throw call_cancelled();
    for (int item = 0; item < items; ++item) {
      const std::size_t i = static_cast<std::size_t>(item);
      ctx.log.append(logs[i]);
      ctx.select_comparisons += comparisons[i];
      if (failures[i]) std::rethrow_exception(failures[i]);
      after(item);
    }
    if (ctx.settings.progress != nullptr) ctx.sections.done += items * work_of(ctx, item_work);
    return;
  }
#else
  static_cast<void>(workers);
#endif
  for (int item = 0; item < items; ++item) {
    body(item, 0, ctx);
    after(item);
    if (progress_says_stop(ctx, item + 1, item_work)) throw call_cancelled();
  }
  if (ctx.settings.progress != nullptr) ctx.sections.done += items * work_of(ctx, item_work);
}

void run_plain(fit_context& ctx, int items, int workers, const std::function<void(int item)>& body) {
#ifdef QUARVEL_THREADED
  thread_team* team = workers > 1 && items > 1 ? team_of(ctx) : nullptr;
  if (team != nullptr) {
    team->run(items, workers, [&](int item, int) { body(item); });
    return;
  }
#else
  static_cast<void>(ctx);
  static_cast<void>(workers);
#endif
  for (int item = 0; item < items; ++item) body(item);
}

void section_team::run(int items, const std::function<void(int item)>& body) {
  run(items, [&body](int item, int) { body(item); });
}

void section_team::run(int items, const std::function<void(int item, int member)>& body) {
#ifdef QUARVEL_THREADED
  if (team_ != nullptr) {
    team_->run(items, members_, body);
    return;
  }
#endif
  for (int item = 0; item < items; ++item) body(item, 0);
}

void with_section_team(fit_context& ctx, int workers, const std::function<void(section_team& team)>& driver) {
  section_team team;
#ifdef QUARVEL_THREADED
  thread_team* shared = workers > 1 ? team_of(ctx) : nullptr;
  if (shared != nullptr && shared->members() > 1) {
    team.team_ = shared;
    team.members_ = std::min(workers, shared->members());
  }
#else
  static_cast<void>(ctx);
  static_cast<void>(workers);
#endif
  driver(team);
}

void progress_step(fit_context& ctx, int finished, int total) {
  static_cast<void>(total);
  if (progress_says_stop(ctx, finished, a_local_fit)) throw call_cancelled();
}

void progress_section_done(fit_context& ctx, int total) {
  if (total > 0 && ctx.settings.progress != nullptr) ctx.sections.done += total * work_of(ctx, a_local_fit);
}

void progress_count(fit_context& ctx, double work) {
  if (ctx.settings.progress != nullptr) ctx.sections.done += work;
}

double progress_done(const fit_context& ctx) { return ctx.sections.done; }

double local_fit_progress(const fit_context& ctx) {
  return ctx.settings.progress != nullptr ? ctx.settings.plan.fit_work : 0.0;
}

double progress_shown(const progress_plan& plan, double counted) {
  const double u = plan.work > 0 && counted > 0 ? counted / plan.work : 0.0;
  const double f = u <= 0.9 ? u : 0.9 + 0.1 * -std::expm1(-(u - 0.9) / 0.1);
  // Below total by at least one whole step, so that only the end reaches it.
  const double shown = std::floor(plan.total * f);
  return std::min(shown, plan.total - 1.0) > 0 ? std::min(shown, plan.total - 1.0) : 0.0;
}

}  // namespace quarvel
