// The threads that calls borrow for their work.
//
// The process keeps the worker threads it has started (none until a call
// first asks for more than its own thread) and lends them out as teams: a
// call takes a team of up to the threads it may use, runs its sections on
// it, and gives the threads back when it ends.  Each call has a team of its
// own, so calls from several host threads run side by side without sharing a
// thread or waiting for one another.
//
// A thread the system refuses to start (a limit on threads or on address
// space) leaves the team smaller: its work runs on the threads the team has,
// the caller's at least, with the same results.  Nothing is printed and the
// process goes on.  In a child made by fork() (where the parent's other
// threads do not exist) the pool starts empty and starts threads of its own
// as the child's calls need them.
//
// Only the threaded build of the library holds this code: the serial build
// starts no thread.
#pragma once

#include <functional>

namespace quarvel {

// The threads the process may run on: the CPUs of its affinity mask
// (sched_getaffinity on Linux, the process affinity mask on Windows; the
// hardware's threads where that cannot be read), at least 1.
int affinity_threads();

// The most threads a team may have.
constexpr int max_team_members = 255;

// A team: the thread that makes it (member 0, which drives it) and up to
// members - 1 borrowed threads.  Only the driving thread may use it.
class thread_team {
 public:
  // Borrows up to `members` - 1 threads (at most max_team_members - 1),
  // starting new ones where the pool has too few idle; fewer when the system
  // refuses to start one.
  explicit thread_team(int members);
  // Gives the threads back.  Does not wait for a thread that has not come by
  // since the last section: it leaves once it sees the team has ended.
  ~thread_team();
  thread_team(const thread_team&) = delete;
  thread_team& operator=(const thread_team&) = delete;

  // The threads of the team, the driver's included.
  int members() const;

  // Runs body(item, member) for item = 0..items-1 on up to `slots` members
  // of the team (the driver, member 0, among them) and returns once every
  // item has finished.  Items are taken one at a time by whichever member is
  // free, so a member that the system has not scheduled delays only an item
  // it has taken; member numbers are 0..slots-1, each used by one thread for
  // the whole section.  watch (may be null) is called on the driver after
  // each item it ran and, while it waits for the others, about every
  // millisecond.  An exception thrown by body (or watch) is rethrown here
  // once every item has finished (the first one thrown, when several are).
  // Called again from within a body on the driver (a section inside a
  // section), it runs the inner section's items in order on the driver.
  void run(int items, int slots, const std::function<void(int item, int member)>& body,
           const std::function<void()>* watch = nullptr);

  struct shared;

 private:
  shared* shared_;
  unsigned generation_ = 0;
  bool running_ = false;
};

}  // namespace quarvel
