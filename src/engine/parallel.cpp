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

namespace {

// The progress of the call of the calling thread.
struct progress_state {
  progress_callback callback = nullptr;
  void* user = nullptr;
  progress_plan plan;
  double done = 0.0;   // work counted in earlier sections
  double shown = 0.0;  // the last done handed to the callback
  std::chrono::steady_clock::time_point last{};
};

// The settings of the calling thread's call (see call_scope).
struct call_state {
  bool open = false;
  int threads = 1;  // the setting: 0 the affinity mask's threads
  bool independent = false;
  progress_state progress;
#ifdef QUARVEL_THREADED
  int resolved = 0;                   // the setting's thread count, once asked (0: not yet)
  std::unique_ptr<thread_team> team;  // made by the call's first section on threads
#endif
};
thread_local call_state call;
thread_local double parallel_threshold = 50000.0;

// The minimum time between two calls of the callback.
constexpr std::chrono::milliseconds progress_interval(20);

// What an item of a section counts: item_work, or a local fit's.
double work_of(double item_work) { return item_work == a_local_fit ? call.progress.plan.fit_work : item_work; }

// Calls the callback when it is due (on the caller's thread), with the work
// of `finished` more items of `item_work` each: true when it asks to stop.
bool progress_says_stop(double finished, double item_work) {
  progress_state& progress = call.progress;
  if (progress.callback == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - progress.last < progress_interval) return false;
  progress.last = now;
  progress.shown = std::max(progress.shown, progress_shown(progress.plan, progress.done + finished * work_of(item_work)));
  return progress.callback(progress.shown, progress.plan.total, progress.user) != 0;
}

#ifdef QUARVEL_THREADED
// The threads the call's setting allows: the setting, or the threads of the
// process's affinity mask for 0 (read once per call); at most a team's.
int setting_threads() {
  if (call.threads != 0) return std::min(call.threads, max_team_members);
  if (call.resolved == 0) call.resolved = std::min(affinity_threads(), max_team_members);
  return call.resolved;
}

// The team a section of `workers` threads runs on: within a call the call's
// own (made by its first section on threads, with the threads its setting
// allows), null when the setting allows one thread; outside a call a team of
// `workers` for this section alone, kept in `temporary`.
thread_team* team_for(int workers, std::unique_ptr<thread_team>& temporary) {
  if (!call.open) {
    temporary = std::make_unique<thread_team>(workers);
    return temporary.get();
  }
  const int threads = setting_threads();
  if (threads <= 1) return nullptr;
  if (!call.team) call.team = std::make_unique<thread_team>(threads);
  return call.team.get();
}
#endif

}  // namespace

int call_threads() { return call.threads; }

bool call_independent_fits() { return call.independent; }

call_scope::call_scope(int threads, bool independent_fits, progress_callback callback, void* user,
                       progress_plan plan)
    : opened_(!call.open) {
  if (opened_) {
    call.open = true;
    call.threads = threads < 0 ? 1 : threads;
    call.independent = independent_fits;
    call.progress = progress_state{callback, user, plan, 0.0, 0.0, std::chrono::steady_clock::now()};
  }
}

call_scope::~call_scope() {
  if (opened_) {
#ifdef QUARVEL_THREADED
    call.team.reset();
    call.resolved = 0;
#endif
    call.open = false;
    call.threads = 1;
    call.independent = false;
    call.progress = progress_state{};
  }
}

double& min_parallel_work() { return parallel_threshold; }

int worker_budget(double work) {
#ifdef QUARVEL_THREADED
  if (call.threads == 1 || work < parallel_threshold) return 1;
  return setting_threads();
#else
  static_cast<void>(work);
  return 1;
#endif
}

int worker_count(int items, double work) {
  const int threads = worker_budget(work);
  if (threads <= 1 || items <= 1) return 1;
  if (threads >= items) return items;
  // As many threads as the rounds of items need: 18 items on 15 threads take
  // two rounds, which 9 threads do as well, with fewer arrays to set up.
  const int rounds = (items + threads - 1) / threads;
  return (items + rounds - 1) / rounds;
}

void run_items(int items, int workers, const std::function<void(int item, int worker)>& body,
               const std::function<void(int item)>& after, double item_work) {
#ifdef QUARVEL_THREADED
  std::unique_ptr<thread_team> temporary;
  thread_team* team = workers > 1 && items > 1 ? team_for(workers, temporary) : nullptr;
  if (team != nullptr) {
    std::vector<diagnostic_log> logs(static_cast<std::size_t>(items));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(items));
    // settled: the items finished or skipped.  Only the caller's thread
    // (member 0 of the team) reads the progress state and calls the
    // callback, after each item it runs and while it waits for the others.
    std::atomic<int> settled{0};
    std::atomic<bool> stop{false};
    const std::function<void()> watch = [&] {
      if (stop.load(std::memory_order_relaxed)) return;
      try {
        if (progress_says_stop(settled.load(std::memory_order_relaxed), item_work))
          stop.store(true, std::memory_order_relaxed);
      } catch (...) {
        // A callback that throws stops the call as well.
        stop.store(true, std::memory_order_relaxed);
      }
    };
    team->run(
        items, workers,
        [&](int item, int worker) {
          if (!stop.load(std::memory_order_relaxed)) {
            // The item logs into an empty log of this thread, which is then
            // kept for the caller; whatever the thread held before is put
            // back.  A failure is kept for the caller.
            diagnostic_log held;
            try {
              held = take_diagnostics();
              body(item, worker);
            } catch (...) {
              failures[static_cast<std::size_t>(item)] = std::current_exception();
            }
            try {
              logs[static_cast<std::size_t>(item)] = take_diagnostics();
              restore_diagnostics(std::move(held));
            } catch (...) {
              if (!failures[static_cast<std::size_t>(item)])
                failures[static_cast<std::size_t>(item)] = std::current_exception();
            }
          }
          settled.fetch_add(1, std::memory_order_acq_rel);
        },
        call.progress.callback != nullptr ? &watch : nullptr);
    if (stop.load()) throw call_cancelled();
    for (int item = 0; item < items; ++item) {
      append_diagnostics(logs[static_cast<std::size_t>(item)]);
      if (failures[static_cast<std::size_t>(item)]) std::rethrow_exception(failures[static_cast<std::size_t>(item)]);
      after(item);
    }
    if (call.progress.callback != nullptr) call.progress.done += items * work_of(item_work);
    return;
  }
#else
  static_cast<void>(workers);
#endif
  for (int item = 0; item < items; ++item) {
    body(item, 0);
    after(item);
    if (progress_says_stop(item + 1, item_work)) throw call_cancelled();
  }
  if (call.progress.callback != nullptr) call.progress.done += items * work_of(item_work);
}

void run_plain(int items, int workers, const std::function<void(int item)>& body) {
#ifdef QUARVEL_THREADED
  std::unique_ptr<thread_team> temporary;
  thread_team* team = workers > 1 && items > 1 ? team_for(workers, temporary) : nullptr;
  if (team != nullptr) {
    team->run(items, workers, [&](int item, int) { body(item); });
    return;
  }
#else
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

void with_section_team(int workers, const std::function<void(section_team& team)>& driver) {
  section_team team;
#ifdef QUARVEL_THREADED
  std::unique_ptr<thread_team> temporary;
  thread_team* shared = workers > 1 ? team_for(workers, temporary) : nullptr;
  if (shared != nullptr && shared->members() > 1) {
    team.team_ = shared;
    team.members_ = std::min(workers, shared->members());
  }
#else
  static_cast<void>(workers);
#endif
  driver(team);
}

void progress_step(int finished, int total) {
  static_cast<void>(total);
  if (progress_says_stop(finished, a_local_fit)) throw call_cancelled();
}

void progress_section_done(int total) {
  if (total > 0 && call.progress.callback != nullptr) call.progress.done += total * work_of(a_local_fit);
}

void progress_count(double work) {
  if (call.progress.callback != nullptr) call.progress.done += work;
}

double progress_done() { return call.progress.done; }

double local_fit_progress() { return call.progress.callback != nullptr ? call.progress.plan.fit_work : 0.0; }

double progress_shown(const progress_plan& plan, double counted) {
  const double u = plan.work > 0 && counted > 0 ? counted / plan.work : 0.0;
  const double f = u <= 0.9 ? u : 0.9 + 0.1 * -std::expm1(-(u - 0.9) / 0.1);
  // Below total by at least one whole step, so that only the end reaches it.
  const double shown = std::floor(plan.total * f);
  return std::min(shown, plan.total - 1.0) > 0 ? std::min(shown, plan.total - 1.0) : 0.0;
}

}  // namespace quarvel
