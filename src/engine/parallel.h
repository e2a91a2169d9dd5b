// Work of one call spread over threads.
//
// A call (a fit or a prediction) runs on its caller's thread.  Where its work
// falls into independent items (the vertex fits, the direct fits, the points
// at which the surface is evaluated), the items may run on further threads.
// Each item writes only its own outputs and gets its own work arrays; what
// has to be added up across items, and every count, warning or report the
// items raise, is taken on the caller's thread afterwards, in item order.
// The results are therefore the same, bit for bit, for every thread count.
//
// The further threads come from the library's own pool (engine/thread_pool.h):
// each call borrows a team of them for its duration, so that calls from
// several host threads never share a thread; a thread the system refuses to
// start leaves the call fewer threads, never an error of its own; a child
// made by fork() starts threads of its own.  Built without threads (the
// serial build, that of libquarvel.so), everything runs on the caller's
// thread and no thread is ever started.
#pragma once

#include <functional>

namespace quarvel {

class thread_team;

// The settings of the calling thread's current call (1 and false unless a
// call_scope is open).
//   call_threads(): the most threads the call may use; 1 the caller's
//     thread only, 0 the threads of the process's affinity mask (the CPUs
//     it may run on: sched_getaffinity on Linux, the process affinity mask
//     on Windows), read when the call first needs them.  At most 255.
//   call_independent_fits(): whether the call's local fits list their
//     neighbourhood in observation order, so that each fit depends on its
//     point alone and the fits may run on several threads; otherwise each
//     selection starts from the arrangement the previous fit left (chained),
//     and the fits run one after another on the caller's thread.
int call_threads();
bool call_independent_fits();

// A progress callback: progress(done, total, user) with 0 <= done <= total,
// done never decreasing within a call; a nonzero return cancels the call.
using progress_callback = int (*)(double done, double total, void* user);

// Thrown on the caller's thread when the progress callback has asked to stop;
// the fitting interface turns it into its cancelled status.
struct call_cancelled {};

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

// The work one item of a section counts towards the call's progress: that
// of a local fit (the default of run_items), or as given.
constexpr double a_local_fit = -1.0;

// Opens the settings of a call for the calling thread for the scope's
// lifetime.  A scope opened while another is open on the same thread changes
// nothing: the outer settings hold (a host that sets them for a whole call
// wins over the routines it calls).  A negative thread count counts as 1.
// progress (may be null) is called from this thread only, while the
// sections of the call run (run_items, progress_step): once at least 20 ms
// have passed since the last call (or since the scope opened), after an item
// this thread finished or, when it waits for the other threads of a
// section, every millisecond; with done and total as `plan` says.  The
// call's threads are given back when the scope closes.
class call_scope {
 public:
  call_scope(int threads, bool independent_fits, progress_callback progress = nullptr, void* user = nullptr,
             progress_plan plan = {});
  ~call_scope();
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;

 private:
  bool opened_;
};

// Below this much work (in observations visited, summed over the items) a
// parallel section stays on the caller's thread: handing the items to the
// team's threads and giving them their arrays would cost more than they
// gain (a section of a call costs some tens of microseconds, a pass over
// 50000 observations about as much).  The calling thread's value; 50000
// unless changed (the tests lower it to run small problems on several
// threads).
double& min_parallel_work();

// The threads to use for `items` independent items that together cost about
// `work` (observations visited): 1 when the setting is 1, the work is below
// min_parallel_work() or there is at most one item, else the setting (the
// affinity mask's threads for 0) but no more than the items, and no more than
// the rounds of items at that setting need (18 items on 15 threads: 9).
// Built without threads, always 1.
int worker_count(int items, double work);

// The threads a section of work that splits finely (into many more parts
// than threads) may use: the setting (the affinity mask's threads for 0), or
// 1 when the setting is 1 or the work is below min_parallel_work().  Built
// without threads, always 1.
int worker_budget(double work);

// Runs body(item, worker) for item = 0..items-1 on up to `workers` threads
// (worker 0..workers-1 tells which of them runs it, for per-thread arrays;
// the caller's thread is worker 0; each item goes to whichever thread is
// free, so a thread the system has put off delays only an item it has
// taken) and then,
// on the caller's thread in item order, after(item), after the diagnostics
// the item raised have been added to the caller's log.  With one worker each
// item is followed at once by its after().  An exception thrown by an item
// is rethrown on the caller's thread in place of the after() of that item,
// once every item has run.  When the call's progress callback asks to stop,
// the items not yet started are skipped and call_cancelled is thrown on the
// caller's thread once the running ones have finished; no after() runs for
// the section then.
// Each item counts item_work towards the call's progress (a_local_fit: one
// local fit's; 0: nothing, the section only lets the callback be called).
void run_items(int items, int workers, const std::function<void(int item, int worker)>& body,
               const std::function<void(int item)>& after, double item_work = a_local_fit);

// Runs body(item) for item = 0..items-1 on up to `workers` threads, for work
// that raises no diagnostics and reports no progress (such as freeing the
// arrays of a section).  An exception is rethrown on the caller's thread
// once every item has run.
void run_plain(int items, int workers, const std::function<void(int item)>& body);

// A team of threads for a sequence of short sections that the caller's
// thread drives, each split into many small items (parts of one local fit,
// say), with work on the caller's thread alone between them.  An item is
// taken by whichever thread of the team is free, and a section ends when its
// items have finished, not when every thread has come by: a thread that
// the system has not scheduled holds no section up (a team that met at a
// barrier after every section would wait for it).  Between sections the
// threads look for the next one for a moment, then sleep until it comes.
class section_team {
 public:
  // A team of the caller's thread alone: run() runs the items in order.
  section_team() = default;
  section_team(const section_team&) = delete;
  section_team& operator=(const section_team&) = delete;

  // Runs body(item) for item = 0..items-1 on the team's threads, the
  // caller's included, and returns when all have finished.  For work that
  // raises no diagnostics and throws nothing.  Only the thread that drives
  // the team may call it.
  void run(int items, const std::function<void(int item)>& body);

  // The same, body(item, member) also told which member of the team runs
  // it (0..members() - 1, the caller's thread 0): a member runs one item
  // at a time, so that it may lend each item its own scratch.
  void run(int items, const std::function<void(int item, int member)>& body);

  // Whether the team is the caller's thread alone.
  bool alone() const { return members_ <= 1; }

  // The threads of the team, the caller's included.
  int members() const { return members_; }

 private:
  friend void with_section_team(int workers, const std::function<void(section_team& team)>& driver);
  [[maybe_unused]] thread_team* team_ = nullptr;  // unused in the serial build
  int members_ = 1;
};

// Runs driver(team) on the caller's thread with a team of up to `workers`
// threads (the caller's included) for the sections it runs: those of the
// call's team, or of a team for the driver alone outside a call.  With one
// worker, or built without threads, the team is the caller's thread alone
// (and it may be smaller than asked where the system refused threads).
void with_section_team(int workers, const std::function<void(section_team& team)>& driver);

// Progress of a section of local fits that runs on the caller's thread
// outside run_items: progress_step(finished, total) after each of its items
// (calls the callback when it is due and throws call_cancelled when it asks
// to stop), progress_section_done(total) at its end.  On a thread without a
// call's callback both do nothing.
void progress_step(int finished, int total);
void progress_section_done(int total);

// Counts `work` done on the caller's thread outside the sections towards the
// call's progress, handed to the callback at its next call.
void progress_count(double work);

// What one local fit counts towards the call's progress (0 without a
// callback): for sections whose items are parts of local fits.
double local_fit_progress();

// The progress work of cutting a cell of the k-d tree, per observation in
// it (its spread, the median's selection, the partition).
constexpr double cut_progress_work = 4.0;

// The work counted in the sections of the calling thread's call so far (0
// without a callback).
double progress_done();

// The figure handed as done for `counted` work under `plan` (see
// progress_plan).
double progress_shown(const progress_plan& plan, double counted);

}  // namespace quarvel
