#include "engine/parallel.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "engine/machine.h"

#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quarvel {

namespace {

thread_local int thread_setting = 1;
thread_local bool independent_setting = false;
thread_local bool scope_open = false;
thread_local double parallel_threshold = 200000.0;

// The progress of the call of the calling thread.
struct progress_state {
  progress_callback callback = nullptr;
  void* user = nullptr;
  double done = 0.0;  // items finished in earlier sections
  std::chrono::steady_clock::time_point last{};
};
thread_local progress_state progress;

// The minimum time between two calls of the callback.
constexpr std::chrono::milliseconds progress_interval(20);

// Calls the callback when it is due (on the caller's thread): true when it
// asks to stop.
bool progress_says_stop(double finished, double section_total) {
  if (progress.callback == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - progress.last < progress_interval) return false;
  progress.last = now;
  return progress.callback(progress.done + finished, progress.done + section_total, progress.user) != 0;
}

}  // namespace

int call_threads() { return thread_setting; }

bool call_independent_fits() { return independent_setting; }

call_scope::call_scope(int threads, bool independent_fits, progress_callback callback, void* user)
    : opened_(!scope_open) {
  if (opened_) {
    scope_open = true;
    thread_setting = threads < 0 ? 1 : threads;
    independent_setting = independent_fits;
    progress = progress_state{callback, user, 0.0, std::chrono::steady_clock::now()};
  }
}

call_scope::~call_scope() {
  if (opened_) {
    scope_open = false;
    thread_setting = 1;
    independent_setting = false;
    progress = progress_state{};
  }
}

double& min_parallel_work() { return parallel_threshold; }

int worker_budget(double work) {
#ifdef _OPENMP
  int threads = thread_setting;
  if (threads == 0) {
    const unsigned hardware = std::thread::hardware_concurrency();
    threads = hardware > 0 ? static_cast<int>(hardware) : 1;
  }
  return threads <= 1 || work < parallel_threshold ? 1 : threads;
#else
  static_cast<void>(work);
  return 1;
#endif
}

int worker_count(int items, double work) {
#ifdef _OPENMP
  const int threads = worker_budget(work);
  if (threads <= 1 || items <= 1) return 1;
  if (threads >= items) return items;
  // As many threads as the rounds of items need: 18 items on 15 threads take
  // two rounds, which 9 threads do as well, with fewer arrays to set up.
  const int rounds = (items + threads - 1) / threads;
  return (items + rounds - 1) / rounds;
#else
  static_cast<void>(items);
  static_cast<void>(work);
  return 1;
#endif
}

void run_items(int items, int workers, const std::function<void(int item, int worker)>& body,
               const std::function<void(int item)>& after) {
#ifdef _OPENMP
  const double section_total = items > 0 ? items : 0;
  if (workers > 1 && items > 1) {
    std::vector<diagnostic_log> logs(static_cast<std::size_t>(items));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(items));
    // settled: the items finished or skipped.  Only the caller's thread
    // (thread 0 of the team) reads the progress state and calls the
    // callback: after each item it runs, and once it has no more items to
    // take, every millisecond until the other threads have finished theirs.
    std::atomic<int> settled{0};
    std::atomic<bool> stop{false};
    const bool watched = progress.callback != nullptr;
    const auto watch = [&] {
      try {
        if (progress_says_stop(settled.load(std::memory_order_relaxed), section_total))
          stop.store(true, std::memory_order_relaxed);
      } catch (...) {
        // A callback that throws stops the call as well.
        stop.store(true, std::memory_order_relaxed);
      }
    };
#pragma omp parallel num_threads(workers)
    {
      const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
      for (int item = 0; item < items; ++item) {
        if (!stop.load(std::memory_order_relaxed)) {
          // The item logs into an empty log of this thread, which is then
          // kept for the caller; whatever the thread held before is put
          // back.  Nothing may leave the parallel loop: a failure is kept
          // for the caller.
          diagnostic_log held;
          try {
            held = take_diagnostics();
            body(item, thread);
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
        if (watched && thread == 0 && !stop.load(std::memory_order_relaxed)) watch();
      }
      if (watched && thread == 0) {
        while (settled.load(std::memory_order_acquire) < items) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!stop.load(std::memory_order_relaxed)) watch();
        }
      }
    }
    if (stop.load()) throw call_cancelled();
    for (int item = 0; item < items; ++item) {
      append_diagnostics(logs[static_cast<std::size_t>(item)]);
      if (failures[static_cast<std::size_t>(item)]) std::rethrow_exception(failures[static_cast<std::size_t>(item)]);
      after(item);
    }
    progress_section_done(items);
    return;
  }
#else
  static_cast<void>(workers);
#endif
  for (int item = 0; item < items; ++item) {
    body(item, 0);
    after(item);
    progress_step(item + 1, items);
  }
  progress_section_done(items);
}

void run_plain(int items, int workers, const std::function<void(int item)>& body) {
#ifdef _OPENMP
  if (workers > 1 && items > 1) {
#pragma omp parallel for num_threads(workers) schedule(static, 1)
    for (int item = 0; item < items; ++item) body(item);
    return;
  }
#else
  static_cast<void>(workers);
#endif
  for (int item = 0; item < items; ++item) body(item);
}

// What the threads of a section team share: the running section's
// generation and next item in one word (a thread takes an item by raising
// the item while the generation is its section's), the items finished, the
// bodies and item counts of the last two sections (a thread that has seen
// a generation reads its slot, which the caller rewrites only two
// sections on) and the end of the team.
struct section_team::shared {
  std::atomic<unsigned long long> state{0};
  std::atomic<int> done{0};
  std::atomic<bool> finished{false};
  std::atomic<const std::function<void(int, int)>*> body[2] = {};
  std::atomic<int> items[2] = {};
  int members = 1;  // set before the driver starts
};

namespace {

// Takes and runs items of section `generation` on team member `member`
// until none is left.
void take_items(section_team::shared& s, unsigned generation, int member) {
  const unsigned slot = generation & 1u;
  const std::function<void(int, int)>* body = s.body[slot].load(std::memory_order_acquire);
  const unsigned long long items = static_cast<unsigned long long>(s.items[slot].load(std::memory_order_acquire));
  unsigned long long current = s.state.load(std::memory_order_acquire);
  while ((current >> 32) == generation && (current & 0xffffffffull) < items) {
    if (s.state.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      (*body)(static_cast<int>(current & 0xffffffffull), member);
      s.done.fetch_add(1, std::memory_order_acq_rel);
      current = s.state.load(std::memory_order_acquire);
    }
  }
}

// Spins a while, then gives way to other threads now and then.
void wait_a_little(int& spins) {
  if (++spins < 64) return;
  spins = 0;
  std::this_thread::yield();
}

}  // namespace

void section_team::run(int items, const std::function<void(int item)>& body) {
  run(items, [&body](int item, int) { body(item); });
}

int section_team::members() const { return shared_ == nullptr ? 1 : shared_->members; }

void section_team::run(int items, const std::function<void(int item, int member)>& body) {
  if (shared_ == nullptr || items <= 1) {
    for (int item = 0; item < items; ++item) body(item, 0);
    return;
  }
  shared& s = *shared_;
  const unsigned generation = ++generation_;
  const unsigned slot = generation & 1u;
  s.body[slot].store(&body, std::memory_order_relaxed);
  s.items[slot].store(items, std::memory_order_relaxed);
  s.done.store(0, std::memory_order_relaxed);
  s.state.store(static_cast<unsigned long long>(generation) << 32, std::memory_order_release);
  take_items(s, generation, 0);
  int spins = 0;
  while (s.done.load(std::memory_order_acquire) < items) wait_a_little(spins);
}

void with_section_team(int workers, const std::function<void(section_team& team)>& driver) {
  section_team team;
#ifdef _OPENMP
  if (workers > 1) {
    section_team::shared s;
    team.shared_ = &s;
    std::exception_ptr failure;
#pragma omp parallel num_threads(workers)
    {
      if (omp_get_thread_num() == 0) {
        s.members = omp_get_num_threads();
        try {
          driver(team);
        } catch (...) {
          failure = std::current_exception();
        }
        s.finished.store(true, std::memory_order_release);
      } else {
        unsigned seen = 0;
        int spins = 0;
        while (!s.finished.load(std::memory_order_acquire)) {
          const unsigned generation = static_cast<unsigned>(s.state.load(std::memory_order_acquire) >> 32);
          if (generation != seen) {
            seen = generation;
            take_items(s, generation, omp_get_thread_num());
            spins = 0;
          } else {
            wait_a_little(spins);
          }
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
#else
  static_cast<void>(workers);
#endif
  driver(team);
}

void progress_step(int finished, int total) {
  if (progress_says_stop(finished, total > 0 ? total : 0)) throw call_cancelled();
}

void progress_section_done(int total) {
  if (total > 0 && progress.callback != nullptr) progress.done += total;
}

double progress_done() { return progress.done; }

}  // namespace quarvel
