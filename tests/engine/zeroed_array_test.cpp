#include "engine/zeroed_array.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

constexpr std::size_t block_doubles = 100000;  // 800 kB: mapped, below the large pages

bool all_zero(const zeroed_array<double>& a) {
  return std::all_of(a.begin(), a.end(), [](double v) { return v == 0.0; });
}

// A block written whole and freed comes back for the next request of its
// size, as zeros; one of another size, or a table not written whole, is a
// fresh mapping.
TEST(KeptBlocks, ReusedBlocksComeBackAsZeros) {
  large_memory::release_kept();
  const double* first = nullptr;
  {
    zeroed_array<double> a(block_doubles, zeroed_array<double>::whole);
    std::fill(a.begin(), a.end(), 3.5);
    first = a.data();
  }
  zeroed_array<double> again(block_doubles, zeroed_array<double>::whole);
  EXPECT_EQ(again.data(), first) << "the freed block was not reused";
  EXPECT_TRUE(all_zero(again));

  std::vector<double, mapped_allocator<double>> v(block_doubles, 2.0);
  const double* held = v.data();
  std::vector<double, mapped_allocator<double>>().swap(v);
  std::vector<double, mapped_allocator<double>> w(block_doubles);
  EXPECT_EQ(w.data(), held);
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](double x) { return x == 0.0; }));

  {
    zeroed_array<double> table(block_doubles);  // not written whole: never kept
    std::fill(table.begin(), table.begin() + 10, 1.0);
  }
  EXPECT_EQ(large_memory::take_kept(block_doubles * sizeof(double)), nullptr);
  large_memory::release_kept();
}

// What is kept stays within its bounds, in blocks and in bytes, the oldest
// going first; blocks of the large pages' size are never kept.
TEST(KeptBlocks, KeptMemoryIsBounded) {
  large_memory::release_kept();
  const auto kept_after_freeing = [](std::size_t doubles, int blocks) {
    {
      std::vector<zeroed_array<double>> held;
      for (int i = 0; i < blocks; ++i) {
        held.emplace_back(doubles, zeroed_array<double>::whole);
        held.back()[0] = 1.0;
      }
    }
    int kept = 0;
    std::vector<void*> taken;
    while (void* p = large_memory::take_kept(doubles * sizeof(double))) {
      taken.push_back(p);
      ++kept;
    }
    for (void* p : taken) large_memory::give_back(p, doubles, sizeof(double));
    large_memory::release_kept();
    return kept;
  };
  EXPECT_EQ(kept_after_freeing(block_doubles, 40), large_memory::kept_slots);
  const std::size_t two_mb = (std::size_t(2) << 20) / sizeof(double);
  EXPECT_EQ(kept_after_freeing(two_mb, 20), static_cast<int>(large_memory::kept_bytes_limit >> 21));
  EXPECT_EQ(kept_after_freeing(large_memory::huge_block_bytes / sizeof(double), 2), 0);
}

// Host threads that free and take blocks at once each get zeros, never a
// block another thread holds.
TEST(KeptBlocks, ThreadsTakeAndKeepAtOnce) {
  large_memory::release_kept();
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&failures, t] {
      for (int round = 0; round < 50; ++round) {
        zeroed_array<double> a(block_doubles + static_cast<std::size_t>(round % 3) * 512, zeroed_array<double>::whole);
        if (!all_zero(a)) ++failures[static_cast<std::size_t>(t)];
        std::fill(a.begin(), a.end(), static_cast<double>(t + 1));
        std::this_thread::yield();
        if (!std::all_of(a.begin(), a.end(), [t](double v) { return v == t + 1; })) ++failures[static_cast<std::size_t>(t)];
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  large_memory::release_kept();
}

// A child made by fork() takes the blocks it inherited and keeps its own.
TEST(KeptBlocks, ChildOfForkKeepsAndTakes) {
  large_memory::release_kept();
  { zeroed_array<double> a(block_doubles, zeroed_array<double>::whole); }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zeroed_array<double> b(block_doubles, zeroed_array<double>::whole);
    const bool zeros = all_zero(b);
    b = zeroed_array<double>();
    zeroed_array<double> c(block_doubles, zeroed_array<double>::whole);
    _exit(zeros && all_zero(c) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  large_memory::release_kept();
}

}  // namespace
}  // namespace quarvel
