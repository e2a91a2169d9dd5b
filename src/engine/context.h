// The context of a call: everything one call of the library's work reads
// and writes besides its data and results.
//
// A call (a fit, a prediction, the loading of a saved model) makes one
// context where it enters the library and passes it by reference to every
// routine below that needs it: the settings it runs with (threads, the
// order in which local fits list their neighbourhoods, the progress
// callback), the thresholds that split its work, its diagnostics, the
// engine vectors of its pass under way and the state of its threads.  No
// routine keeps state of its own between calls or per thread, so calls from
// many host threads never meet, and everything a call allocated goes when
// its context does.
#pragma once

#include <chrono>
#include <memory>

#include "engine/machine.h"
#include "engine/workspace.h"

namespace quarvel {

class thread_team;

// A progress callback: progress(done, total, user) with 0 <= done <= total,
// done never decreasing within a call; a nonzero return cancels the call.
using progress_callback = int (*)(double done, double total, void* user);

// What a call's progress is measured against, fixed when the call begins.
// The sections of the call count their work as they finish items, in
// observations visited: a local fit counts fit_work, other items what their
// section gives (run_items).  The callback is handed
//   done = floor(total * f(counted / work)),  total,
// where f(u) = u up to 0.9 and beyond it rises towards 1 without reaching
// it (0.9 + 0.1 (1 - exp(-(u - 0.9) / 0.1))): done grows with the work
// counted, never decreases, and stays below total however far the estimate
// falls short, so that only the caller, once the call has ended, reports
// done = total.  total is a whole number >= 1 (and so, then, is done).
struct progress_plan {
  double total = 1.0;     // the figure handed as total
  double work = 1.0;      // the work the call is expected to count (> 0)
  double fit_work = 1.0;  // what one local fit counts
};

// How a call runs.
//   threads: the most threads the call may use; 1 the caller's thread only,
//     0 the threads of the process's affinity mask (the CPUs it may run on:
//     sched_getaffinity on Linux, the process affinity mask on Windows),
//     read when the call first needs them.  At most 255; a negative count
//     counts as 1.
//   independent_fits: whether the call's local fits list their
//     neighbourhood in observation order, so that each fit depends on its
//     point alone and the fits may run on several threads; otherwise each
//     selection starts from the arrangement the previous fit left (chained),
//     and the fits run one after another on the caller's thread.  The two
//     differ by rounding.
//   progress (may be null), progress_user, plan: the callback, called from
//     the caller's thread only while the sections of the call run
//     (engine/parallel.h), and what it is measured against.
struct call_settings {
  int threads = 1;
  bool independent_fits = false;
  progress_callback progress = nullptr;
  void* progress_user = nullptr;
  progress_plan plan{};
};

// Where the work of a call is split: no result depends on these, only how
// the work is spread over threads and blocks.  The tests lower them so that
// small problems take the paths of large ones.
//   min_parallel_work: below this much work (in observations visited,
//     summed over the items) a section stays on the caller's thread:
//     handing the items to the team's threads and giving them their arrays
//     would cost more than they gain (a section of a call costs some tens
//     of microseconds, a pass over 50000 observations about as much).
//   split_cut_observations: the fewest observations of a cell that the
//     tree's build cuts with all the call's threads at once (in its first
//     rounds, which have fewer cells than half the threads); smaller cells
//     are cut on one thread each.
//   blocked_fit_rows, blocked_fit_min_neighbours: the rows of a block of a
//     local fit made in blocks (at least 16), and the fewest neighbours
//     such a fit has (fewer, and the fit is made whole).  From two blocks
//     on the blocks are at least as fast on one thread as the passes over
//     the whole design (each block stays in cache from its forming to its
//     factoring), and they let one fit spread over threads.  Whether a fit
//     is made in blocks depends on its neighbourhood alone, never on the
//     threads.
struct work_thresholds {
  double min_parallel_work = 50000.0;
  int split_cut_observations = 262144;
  int blocked_fit_rows = 2048;
  int blocked_fit_min_neighbours = 4096;
};

// Gives a call's team of threads back (engine/parallel.cpp).
struct team_release {
  void operator()(thread_team* team) const noexcept;
};

class fit_context {
 public:
  // The context of a call that runs with `settings`.
  explicit fit_context(const call_settings& settings = {});
  // The context of an item of `call`'s work that runs on another thread
  // (run_items, engine/parallel.h): the call's thresholds and order of
  // selection, one thread (the item's sections run on it), no progress of
  // its own, a log and a count of its own for the caller to take.
  static fit_context for_item(const fit_context& call);
  ~fit_context() = default;
  fit_context(const fit_context&) = delete;
  fit_context& operator=(const fit_context&) = delete;

  call_settings settings;
  work_thresholds thresholds;
  // The reports of the call's work.
  diagnostics log;
  // Key comparisons made by the order-statistic selections of the call
  // (select_smallest, engine/select.h), for the tests of their work.
  long long select_comparisons = 0;
  // The engine vectors of the call's pass under way (engine/workspace.h):
  // laid out by engine_workspace or restore_tree, released by the pass when
  // it ends (and with the context in any case).
  engine_vectors vectors;

  // The state of the call's sections, kept by engine/parallel.cpp: the work
  // counted towards its progress and what the callback was last handed,
  // the thread count its setting resolved to (0: not yet asked) and the
  // team of threads its first section on threads borrowed.
  struct section_state {
    double done = 0.0;
    double shown = 0.0;
    std::chrono::steady_clock::time_point last{};
    int resolved_threads = 0;
    std::unique_ptr<thread_team, team_release> team;
  };
  section_state sections;

 private:
  struct item_tag {};
  fit_context(const fit_context& call, item_tag);
};

}  // namespace quarvel
