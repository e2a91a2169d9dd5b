#include "engine/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/parallel.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace quarvel {

int affinity_threads() {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
#elif defined(__linux__)
  // A mask of CPU_SETSIZE CPUs, then larger ones while the kernel's is larger.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) {
      if (count > 0) return count;
      break;
    }
    if (errno != EINVAL) break;
  }
#endif
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

namespace {

// One state word per team: the running section's generation (24 bits), the
// member numbers handed out in it (8 bits) and its next item (32 bits).  A
// thread takes a member number or an item by raising the field while the
// generation is the section's own, in one compare-and-swap, so a thread that
// comes by late (after its section has ended) takes nothing.
constexpr int generation_shift = 40;
constexpr int claimed_shift = 32;
constexpr std::uint64_t field_mask = 0xffffffffull;
constexpr unsigned generation_mask = 0xffffffu;

unsigned generation_of(std::uint64_t state) { return static_cast<unsigned>(state >> generation_shift); }
int claimed_of(std::uint64_t state) { return static_cast<int>((state >> claimed_shift) & 0xffu); }
int next_of(std::uint64_t state) { return static_cast<int>(state & field_mask); }
std::uint64_t state_of(unsigned generation, int claimed) {
  return static_cast<std::uint64_t>(generation) << generation_shift |
         static_cast<std::uint64_t>(claimed) << claimed_shift;
}

// A moment's pause in a waiting loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

using clock = std::chrono::steady_clock;

// How long an idle member keeps looking for the next section before it
// sleeps until woken.  The sections of a call come in quick runs with short
// steps on the driver between them; a member that sleeps leaves its core
// to other work (and to a member of ours the system had put off), and
// costs a wake-up when the next section begins.
constexpr std::chrono::microseconds idle_spin(50);
// After that, how long it keeps looking while yielding its core between
// looks, before it sleeps: the steps between a call's sections (a sort, a
// tree's cuts) take up to a few milliseconds, and a member woken from sleep
// comes a scheduler's wake-up later than one that looks, while one that
// yields leaves its core to any other thread that wants it.
constexpr std::chrono::microseconds idle_yield(3000);
// How long the driver spins for the last items of a section before it
// yields between looks, and then sleeps until the member that ends the
// section wakes it.
constexpr std::chrono::microseconds finish_spin(50);
constexpr std::chrono::microseconds finish_yield(3000);
// The watcher's interval while the driver waits.
constexpr std::chrono::milliseconds watch_interval(1);

}  // namespace

// What the members of a team share.  A section's body and counts sit in the
// slot of its generation's parity: a member that has seen generation g
// reads slot g & 1, which the driver rewrites only for generation g + 2,
// after g has ended (a member that reads the newer values then fails to
// take anything, as its generation is no longer the state's).
struct thread_team::shared {
  struct section {
    std::atomic<const std::function<void(int, int)>*> body{nullptr};
    std::atomic<int> items{0};
    std::atomic<int> slots{0};
  };
  std::atomic<std::uint64_t> state{0};
  std::atomic<int> done{0};       // items of the running section finished
  section sections[2];
  std::atomic<bool> failed{false};  // an item of the running section threw
  std::exception_ptr failure;       // its exception (written before `done` counts it)
  std::atomic<bool> finished{false};
  std::atomic<int> references{1};
  // Sleepers: members waiting for a section, and the driver waiting for the
  // end of one.
  std::atomic<int> sleepers{0};
  std::atomic<bool> driver_sleeps{false};
  std::mutex mutex;
  std::condition_variable wake;
  int members = 1;

  void release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Wakes whoever sleeps on the team's condition after the state changed.
  void wake_sleepers() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
    }
    wake.notify_all();
  }

  // Runs body(item, member) for the items of section `generation` that this
  // thread takes, from state `current` on.
  void take_items(unsigned generation, std::uint64_t current, int items, int member,
                  const std::function<void(int, int)>& body, const std::function<void()>* watch) {
    while (generation_of(current) == generation && next_of(current) < items) {
      if (!state.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        continue;
      try {
        body(next_of(current), member);
        if (watch != nullptr) (*watch)();
      } catch (...) {
        if (!failed.exchange(true, std::memory_order_acq_rel)) failure = std::current_exception();
      }
      if (done.fetch_add(1, std::memory_order_seq_cst) + 1 == items && member != 0 &&
          driver_sleeps.load(std::memory_order_seq_cst))
        wake_sleepers();
      current = state.load(std::memory_order_acquire);
    }
  }

  // A borrowed member's part in section `generation` (seen in `current`):
  // a member number, if one is left, then items while there are any.
  void join_section(unsigned generation, std::uint64_t current) {
    const section& s = sections[generation & 1u];
    const std::function<void(int, int)>* body = s.body.load(std::memory_order_acquire);
    const int items = s.items.load(std::memory_order_acquire);
    const int slots = s.slots.load(std::memory_order_acquire);
    while (generation_of(current) == generation && next_of(current) < items && claimed_of(current) < slots) {
      if (state.compare_exchange_weak(current, current + (std::uint64_t{1} << claimed_shift),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
        take_items(generation, state.load(std::memory_order_acquire), items, claimed_of(current), *body, nullptr);
        return;
      }
    }
  }

  // A borrowed member's work until the team ends: every section it sees.
  void serve() {
    unsigned seen = 0;
    auto idle_since = clock::now();
    int spins = 0;
    for (;;) {
      const std::uint64_t current = state.load(std::memory_order_acquire);
      const unsigned generation = generation_of(current);
      if (generation != seen) {
        seen = generation;
        join_section(generation, current);
        idle_since = clock::now();
        spins = 0;
        continue;
      }
      if (finished.load(std::memory_order_acquire)) return;
      relax();
      if (++spins < 64) continue;
      spins = 0;
      const auto idle = clock::now() - idle_since;
      if (idle < idle_spin) continue;
      if (idle < idle_yield) {
        std::this_thread::yield();
        continue;
      }
      // Sleep until a new section or the end of the team.  The driver
      // changes the state before it reads `sleepers`, this member counts
      // itself before it reads the state: one of them sees the other.
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] {
          return generation_of(state.load(std::memory_order_seq_cst)) != seen ||
                 finished.load(std::memory_order_seq_cst);
        });
      }
      sleepers.fetch_sub(1, std::memory_order_seq_cst);
      idle_since = clock::now();
    }
  }
};

namespace {

// A pooled thread: its next team, handed over under its mutex.
struct pool_worker {
  std::mutex mutex;
  std::condition_variable wake;
  thread_team::shared* team = nullptr;
};

// The idle pooled threads.  Never destroyed: its threads may outlive any
// static destructor.
struct pool {
  std::mutex mutex;
  std::vector<pool_worker*> idle;
  // Threads made but not yet through their start (the thread library's and
  // a sanitizer's set-up of a new thread use the allocator).
  std::atomic<int> starting{0};
};

pool* current_pool = nullptr;
std::once_flag pool_made;

#ifndef _WIN32
// fork(): the pool's mutex is held across it, so that the child's copy of
// the pool is in a consistent state.  The child has none of the parent's
// other threads: it starts from a new, empty pool (the old one, whose
// records name threads that do not exist there, is left as it is).
//
// No thread of the pool may be inside the allocator at the fork: the
// child's allocator would keep a lock that no thread of the child releases
// (the C library's allocator guards against that, a sanitizer's or another
// replacement may not).  A pooled thread between calls waits on a condition
// and touches the heap only under the pool's mutex; a thread still starting
// may be anywhere in its set-up, so the fork waits for it.  Threads are made
// under the mutex, so none starts after the wait.
void before_fork() {
  current_pool->mutex.lock();
  while (current_pool->starting.load(std::memory_order_acquire) != 0) {
    current_pool->mutex.unlock();
    std::this_thread::yield();
    current_pool->mutex.lock();
  }
}
void after_fork_in_parent() { current_pool->mutex.unlock(); }
void after_fork_in_child() { current_pool = new pool; }
#endif

pool& the_pool() {
  std::call_once(pool_made, [] {
    current_pool = new pool;
#ifdef _WIN32
    // Pooled threads run this module's code until the process ends: keep
    // the DLL loaded whatever its host does.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&current_pool), &self);
#else
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
#endif
  });
  return *current_pool;
}

// The life of a pooled thread: serve each team it is given, then wait in the
// pool for the next.  Work that such a thread starts itself stays on it: the
// items it runs get contexts of one thread (fit_context::for_item).
void worker_main(pool_worker* w, pool* made_by) {
  made_by->starting.fetch_sub(1, std::memory_order_release);
  for (;;) {
    thread_team::shared* team = nullptr;
    {
      std::unique_lock<std::mutex> lock(w->mutex);
      w->wake.wait(lock, [&] { return w->team != nullptr; });
      team = w->team;
      w->team = nullptr;
    }
    team->serve();
    // The call has returned by now and its host may fork at any moment.
    // The last reference frees the team: that happens under the pool's
    // mutex, which fork() holds, so that no fork finds this thread inside
    // the allocator (an allocator without fork handlers of its own would
    // leave the child its lock held).
    pool& p = *current_pool;
    try {
      const std::lock_guard<std::mutex> lock(p.mutex);
      team->release();
      team = nullptr;
      p.idle.push_back(w);
    } catch (...) {
      if (team != nullptr) team->release();
      // No room to keep it: the thread ends.
      delete w;
      return;
    }
  }
}

}  // namespace

thread_team::thread_team(int members) : shared_(new shared) {
  const int wanted = std::min(std::max(members, 1), max_team_members) - 1;
  if (wanted == 0) return;
  pool& p = the_pool();
  std::vector<pool_worker*> taken;
  try {
    taken.reserve(static_cast<std::size_t>(wanted));
    const std::lock_guard<std::mutex> lock(p.mutex);
    const std::size_t count = std::min(p.idle.size(), static_cast<std::size_t>(wanted));
    taken.assign(p.idle.end() - static_cast<std::ptrdiff_t>(count), p.idle.end());
    p.idle.resize(p.idle.size() - count);
  } catch (...) {
    // No room to list them: a team of the driver alone.
    return;
  }
  int got = 0;
  for (pool_worker* w : taken) {
    shared_->references.fetch_add(1, std::memory_order_relaxed);
    {
      const std::lock_guard<std::mutex> lock(w->mutex);
      w->team = shared_;
    }
    w->wake.notify_one();
    ++got;
  }
  // New threads for the rest, as many as the system starts.
  while (got < wanted) {
    try {
      auto w = std::make_unique<pool_worker>();
      w->team = shared_;
      shared_->references.fetch_add(1, std::memory_order_relaxed);
      try {
        const std::lock_guard<std::mutex> lock(p.mutex);
        p.starting.fetch_add(1, std::memory_order_relaxed);
        try {
          std::thread(worker_main, w.get(), &p).detach();
        } catch (...) {
          p.starting.fetch_sub(1, std::memory_order_relaxed);
          throw;
        }
      } catch (...) {
        shared_->references.fetch_sub(1, std::memory_order_relaxed);
        throw;
      }
      w.release();
      ++got;
    } catch (...) {
      break;
    }
  }
  shared_->members = 1 + got;
}

thread_team::~thread_team() {
  shared_->finished.store(true, std::memory_order_seq_cst);
  if (shared_->sleepers.load(std::memory_order_seq_cst) > 0) shared_->wake_sleepers();
  shared_->release();
}

int thread_team::members() const { return shared_->members; }

void thread_team::run(int items, int slots, const std::function<void(int item, int member)>& body,
                      const std::function<void()>* watch) {
  if (items <= 0) return;
  slots = std::min(slots, shared_->members);
  if (running_ || slots <= 1 || items == 1) {
    for (int item = 0; item < items; ++item) {
      body(item, 0);
      if (watch != nullptr) (*watch)();
    }
    return;
  }
  shared& s = *shared_;
  generation_ = (generation_ + 1) & generation_mask;
  if (generation_ == 0) generation_ = 1;  // 0: before the first section
  const unsigned generation = generation_;
  shared::section& section = s.sections[generation & 1u];
  section.body.store(&body, std::memory_order_relaxed);
  section.items.store(items, std::memory_order_relaxed);
  section.slots.store(slots, std::memory_order_relaxed);
  s.done.store(0, std::memory_order_relaxed);
  s.failed.store(false, std::memory_order_relaxed);
  s.failure = nullptr;
  // Member number 0 is the driver's.
  s.state.store(state_of(generation, 1), std::memory_order_seq_cst);
  if (s.sleepers.load(std::memory_order_seq_cst) > 0) s.wake_sleepers();

  running_ = true;
  s.take_items(generation, s.state.load(std::memory_order_acquire), items, 0, body, watch);
  // The last items run on other members: spin a little, then (with a
  // watcher, between its calls) sleep until the member that finishes the
  // section wakes the driver.
  const auto waiting_since = clock::now();
  auto watched = waiting_since;
  int spins = 0;
  while (s.done.load(std::memory_order_acquire) < items) {
    relax();
    if (++spins < 64) continue;
    spins = 0;
    const auto now = clock::now();
    if (watch != nullptr && now - watched >= watch_interval) {
      watched = now;
      try {
        (*watch)();
      } catch (...) {
        if (!s.failed.exchange(true, std::memory_order_acq_rel)) s.failure = std::current_exception();
      }
    }
    if (now - waiting_since < finish_spin) continue;
    if (now - waiting_since < finish_yield) {
      std::this_thread::yield();
      continue;
    }
    s.driver_sleeps.store(true, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      const auto until_done = [&] { return s.done.load(std::memory_order_seq_cst) >= items; };
      if (watch != nullptr)
        s.wake.wait_for(lock, watch_interval, until_done);
      else
        s.wake.wait(lock, until_done);
    }
    s.driver_sleeps.store(false, std::memory_order_seq_cst);
  }
  running_ = false;
  if (s.failed.load(std::memory_order_acquire)) {
    std::exception_ptr failure = s.failure;
    s.failure = nullptr;
    std::rethrow_exception(failure);
  }
}

}  // namespace quarvel
