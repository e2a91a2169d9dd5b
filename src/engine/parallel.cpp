#include "engine/parallel.h"

#include <exception>
#include <vector>

#include "engine/machine.h"

#ifdef _OPENMP
#include <omp.h>

#include <thread>
#endif

namespace quarvel {

namespace {

thread_local int thread_setting = 1;
thread_local bool independent_setting = false;
thread_local bool scope_open = false;
thread_local double parallel_threshold = 200000.0;

}  // namespace

int call_threads() { return thread_setting; }

bool call_independent_fits() { return independent_setting; }

call_scope::call_scope(int threads, bool independent_fits) : opened_(!scope_open) {
  if (opened_) {
    scope_open = true;
    thread_setting = threads < 0 ? 1 : threads;
    independent_setting = independent_fits;
  }
}

call_scope::~call_scope() {
  if (opened_) {
    scope_open = false;
    thread_setting = 1;
    independent_setting = false;
  }
}

double& min_parallel_work() { return parallel_threshold; }

int worker_count(int items, double work) {
#ifdef _OPENMP
  int threads = thread_setting;
  if (threads == 0) {
    const unsigned hardware = std::thread::hardware_concurrency();
    threads = hardware > 0 ? static_cast<int>(hardware) : 1;
  }
  if (threads <= 1 || items <= 1 || work < parallel_threshold) return 1;
  return threads < items ? threads : items;
#else
  static_cast<void>(items);
  static_cast<void>(work);
  return 1;
#endif
}

void run_items(int items, int workers, const std::function<void(int item, int worker)>& body,
               const std::function<void(int item)>& after) {
#ifdef _OPENMP
  if (workers > 1 && items > 1) {
    std::vector<diagnostic_log> logs(static_cast<std::size_t>(items));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(items));
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
    for (int item = 0; item < items; ++item) {
      // The item logs into an empty log of this thread, which is then kept
      // for the caller; whatever the thread held before is put back.
      // Nothing may leave the parallel loop: a failure is kept for the caller.
      diagnostic_log held;
      try {
        held = take_diagnostics();
        body(item, omp_get_thread_num());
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
    for (int item = 0; item < items; ++item) {
      append_diagnostics(logs[static_cast<std::size_t>(item)]);
      if (failures[static_cast<std::size_t>(item)]) std::rethrow_exception(failures[static_cast<std::size_t>(item)]);
      after(item);
    }
    return;
  }
#else
  static_cast<void>(workers);
#endif
  for (int item = 0; item < items; ++item) {
    body(item, 0);
    after(item);
  }
}

}  // namespace quarvel
