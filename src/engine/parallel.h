// Work of one call spread over threads.
//
// A call (a fit or a prediction) runs on its caller's thread, with the
// settings of its context (engine/context.h).  Where its work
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

#include "engine/context.h"

namespace quarvel {

class thread_team;

// Thrown on the caller's thread when the progress callback has asked to stop;
// the fitting interface turns it into its cancelled status.
struct call_cancelled {};

// The work one item of a section counts towards the call's progress: that
// of a local fit (the default of run_items), or as given.
constexpr double a_local_fit = -1.0;

// The progress callback of ctx's call (may be null) is called from its
// caller's thread only, while the sections of the call run (run_items,
// progress_step): once at least 20 ms have passed since the last call (or
// since the context was made), after an item that thread finished or, when
// it waits for the other threads of a section, every millisecond; with done
// and total as the call's plan says.  The call's threads are given back
// with its context.

// The threads to use for `items` independent items that together cost about
// `work` (observations visited): 1 when the setting is 1, the work is below
// the context's min_parallel_work or there is at most one item, else the
// setting (the affinity mask's threads for 0) but no more than the items,
// and no more than the rounds of items at that setting need (18 items on 15
// threads: 9).  Built without threads, always 1.
int worker_count(fit_context& ctx, int items, double work);

// The threads a section of work that splits finely (into many more parts
// than threads) may use: the setting (the affinity mask's threads for 0), or
// 1 when the setting is 1 or the work is below min_parallel_work.  Built
// without threads, always 1.
int worker_budget(fit_context& ctx, double work);

// Runs body(item, worker, item_ctx) for item = 0..items-1 on up to `workers`
// threads (worker 0..workers-1 tells which of them runs it, for per-thread
// arrays; the caller's thread is worker 0; each item goes to whichever
// thread is free, so a thread the system has put off delays only an item it
// has taken) and then, on the caller's thread in item order, after(item),
// after the diagnostics the item raised have been added to the call's log.
// item_ctx is the context the item's work reports to: ctx itself when the
// items run one after another on the caller's thread (each followed at once
// by its after()), else a context of the item's own (fit_context::for_item).
// An exception thrown by an item is rethrown on the caller's thread in place
// of the after() of that item, once every item has run.  When the call's
// progress callback asks to stop, the items not yet started are skipped and
// call_cancelled is thrown on the caller's thread once the running ones have
// finished; no after() runs for the section then.
// Each item counts item_work towards the call's progress (a_local_fit: one
// local fit's; 0: nothing, the section only lets the callback be called).
void run_items(fit_context& ctx, int items, int workers,
               const std::function<void(int item, int worker, fit_context& item_ctx)>& body,
               const std::function<void(int item)>& after, double item_work = a_local_fit);

// Runs body(item) for item = 0..items-1 on up to `workers` threads, for work
// that raises no diagnostics and reports no progress (such as freeing the
// arrays of a section).  An exception is rethrown on the caller's thread
// once every item has run.
void run_plain(fit_context& ctx, int items, int workers, const std::function<void(int item)>& body);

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
  friend void with_section_team(fit_context& ctx, int workers,
                                const std::function<void(section_team& team)>& driver);
  [[maybe_unused]] thread_team* team_ = nullptr;  // unused in the serial build
  int members_ = 1;
};

// Runs driver(team) on the caller's thread with a team of up to `workers`
// threads (the caller's included) of the call's team for the sections it
// runs.  With one worker, or built without threads, the team is the
// caller's thread alone (and it may be smaller than asked where the system
// refused threads).
void with_section_team(fit_context& ctx, int workers, const std::function<void(section_team& team)>& driver);

// Progress of a section of local fits that runs on the caller's thread
// outside run_items: progress_step(ctx, finished, total) after each of its
// items (calls the callback when it is due and throws call_cancelled when it
// asks to stop), progress_section_done(ctx, total) at its end.  Without a
// callback both do nothing.
void progress_step(fit_context& ctx, int finished, int total);
void progress_section_done(fit_context& ctx, int total);

// Counts `work` done on the caller's thread outside the sections towards the
// call's progress, handed to the callback at its next call.
void progress_count(fit_context& ctx, double work);

// What one local fit counts towards the call's progress (0 without a
// callback): for sections whose items are parts of local fits.
double local_fit_progress(const fit_context& ctx);

// The progress work of cutting a cell of the k-d tree, per observation in
// it (its spread, the median's selection, the partition).
constexpr double cut_progress_work = 4.0;

// The work counted in the sections of ctx's call so far (0 without a
// callback).
double progress_done(const fit_context& ctx);

// The figure handed as done for `counted` work under `plan` (see
// progress_plan).
double progress_shown(const progress_plan& plan, double counted);

}  // namespace quarvel
