// The model library in the life of a real process: a fork after a threaded
// fit leaves parent and child both able to fit on threads (with the same
// bits), and a fit under an address-space limit that refuses threads ends
// with a status, never with the end of the process.  Each child is watched
// with a deadline, so a hang fails the test instead of blocking the run.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/model_library.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARVEL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARVEL_UNDER_SANITIZER 1
#endif
#endif
#ifndef QUARVEL_UNDER_SANITIZER
#define QUARVEL_UNDER_SANITIZER 0
#endif

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::read_fitted;
using testing::same_bits;

// How a child ended: its exit status, or -signal when a signal ended it,
// or -1000 when it was still running at the deadline (it is then killed).
int wait_for(pid_t child, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (got < 0) return -2000;
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The threads of this process (the entries of /proc/self/task).
int process_threads() {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

// This process's address space in bytes (VmSize of /proc/self/status).
long long address_space() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long kb = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The fitted values of a fit of `d` on `threads` threads, or empty.
std::vector<double> fitted_on(const testing::smooth_data& d, int p, int threads) {
  quarvel_options o = default_options();
  o.threads = threads;
  const model_handle m = fit_model(o, d.x, d.y, p);
  if (m.get() == nullptr) return {};
  return read_fitted(m.get(), static_cast<int>(d.y.size()));
}

// 60 000 observations of two predictors: enough work for the vertex fits to
// run on several threads.
const testing::smooth_data& forked_data() {
  static const testing::smooth_data d = make_smooth_data(60000, 2, 0.1, 81);
  return d;
}

TEST(Fork, ParentAndChildKeepFittingOnThreadsAfterAThreadedFit) {
  const testing::smooth_data& d = forked_data();
  const std::vector<double> serial = fitted_on(d, 2, 1);
  ASSERT_FALSE(serial.empty());
  for (int threads : {0, 4}) {
    SCOPED_TRACE(threads);
    const std::vector<double> before = fitted_on(d, 2, threads);
    ASSERT_TRUE(same_bits(before, serial));
    ASSERT_GT(process_threads(), 1) << "the threaded fit started no thread: nothing is tested";
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Twice: the child's first threaded call starts its threads, the
      // second borrows them.
      bool same = true;
      for (int again = 0; again < 2; ++again) same = same && same_bits(fitted_on(d, 2, threads), serial);
      _exit(same ? 0 : 3);
    }
    const std::vector<double> parent = fitted_on(d, 2, threads);
    EXPECT_TRUE(same_bits(parent, serial)) << "the parent's fit after the fork";
    EXPECT_EQ(wait_for(child, std::chrono::seconds(120)), 0)
        << "the child's threaded fit (-1000: it hung and was killed; 3: other bits)";
  }
}

// A fit on every thread at n = 200 000, p = 2, in a child whose address
// space may grow by a few hundred megabytes at most: thread stacks are
// refused at some of these limits, memory at others.  The child reports the
// fit's status; it must exit by itself with 0 or 9 (out of memory).
TEST(ResourceLimits, ThreadsRefusedUnderAnAddressSpaceLimitEndInAStatus) {
  if (QUARVEL_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizers' own mappings do not fit under an address-space limit";
  const testing::smooth_data d = make_smooth_data(200000, 2, 0.1, 82);
  quarvel_options o = default_options();
  o.threads = 0;
  testing::model_library();  // loaded before any limit
  int successes = 0;
  // Each thread that starts takes address space of its own (its stack and
  // a malloc arena of up to 64 MB, reserved when it first allocates), so
  // the largest headroom leaves room for a whole team on this machine.
  const long long team_mb = 96LL * static_cast<long long>(std::thread::hardware_concurrency());
  for (long long headroom_mb : {40LL, 80LL, 160LL, 320LL, 640LL, 640LL + team_mb, 1280LL + 2 * team_mb}) {
    SCOPED_TRACE(headroom_mb);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlim_t limit = static_cast<rlim_t>(address_space() + headroom_mb * 1024 * 1024);
      const rlimit r = {limit, limit};
      if (setrlimit(RLIMIT_AS, &r) != 0) _exit(100);
      quarvel_model* m = nullptr;
      const int status = testing::model_library().fit(&o, static_cast<int64_t>(d.y.size()), 2, d.x.data(),
                                                      d.y.data(), nullptr, &m);
      testing::model_library().model_free(m);
      _exit(status);
    }
    const int ended = wait_for(child, std::chrono::seconds(120));
    EXPECT_TRUE(ended == 0 || ended == 9) << "the child ended with " << ended
                                          << " (a negative number: the signal that ended it)";
    successes += ended == 0 ? 1 : 0;
  }
  EXPECT_GT(successes, 0) << "no limit left room for the fit: the limits test nothing";
}

}  // namespace
}  // namespace quarvel
