// Plain work over the elements of long arrays (copies, fills, element-wise
// arithmetic, scans) spread over the threads of the call in consecutive
// blocks.  Each element is computed as on one thread, and each block writes
// only its own elements, so the results are the same for every block count;
// a scan that combines the blocks (a maximum, a flag) does so afterwards in
// block order.  Besides the arithmetic this spreads the first touch of fresh
// pages (their faults and the kernel's zeroing) over the threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "engine/parallel.h"

namespace quarvel {

// The blocks for `count` elements: about one per thread ctx's call may use
// (engine/parallel.h), 1 when the call has one thread or the work (count
// elements) lies below its min_parallel_work.
inline int block_count(fit_context& ctx, std::size_t count) {
  const std::size_t most = std::min<std::size_t>(count, 1024);
  return worker_count(ctx, static_cast<int>(most), static_cast<double>(count));
}

// Runs body(block, begin, end) for block = 0..blocks-1 over the consecutive
// ranges [begin, end) of [0, count): block b holds the elements from
// count * b / blocks up to count * (b + 1) / blocks.  The blocks run on up to
// `blocks` threads of ctx's call.  body raises no diagnostics and throws
// nothing (run_plain).
inline void for_blocks(fit_context& ctx, std::size_t count, int blocks,
                       const std::function<void(int block, std::size_t begin, std::size_t end)>& body) {
  if (blocks < 1) blocks = 1;
  const std::size_t b = static_cast<std::size_t>(blocks);
  run_plain(ctx, blocks, blocks, [&](int block) {
    const std::size_t k = static_cast<std::size_t>(block);
    // count * k / b without overflow of the product.
    const std::size_t begin = count / b * k + count % b * k / b;
    const std::size_t end = count / b * (k + 1) + count % b * (k + 1) / b;
    body(block, begin, end);
  });
}

// for_blocks over block_count(ctx, count) blocks, for work that needs no
// block index: body(begin, end).
inline void for_blocks(fit_context& ctx, std::size_t count,
                       const std::function<void(std::size_t begin, std::size_t end)>& body) {
  for_blocks(ctx, count, block_count(ctx, count), [&](int, std::size_t begin, std::size_t end) { body(begin, end); });
}

// Positions first..last in consecutive blocks of `size` positions, the last
// block taking what remains: the fixed blocks of the split passes, the same
// whatever the threads that take them.
struct fixed_blocks {
  int first;
  int last;
  int size;
  int count() const { return last < first ? 0 : (last - first) / size + 1; }
  int first_of(int b) const { return first + b * size; }
  int last_of(int b) const { return last - first_of(b) < size ? last : first_of(b) + size - 1; }
};

// Whether test(begin, end) holds for every block of block_count(ctx, count)
// blocks: the blocks are tested on the call's threads, their answers
// combined afterwards.
inline bool all_blocks(fit_context& ctx, std::size_t count,
                       const std::function<bool(std::size_t begin, std::size_t end)>& test) {
  const int blocks = block_count(ctx, count);
  std::vector<char> held(static_cast<std::size_t>(blocks), 0);
  for_blocks(ctx, count, blocks, [&](int block, std::size_t begin, std::size_t end) {
    held[static_cast<std::size_t>(block)] = test(begin, end) ? 1 : 0;
  });
  return std::all_of(held.begin(), held.end(), [](char h) { return h != 0; });
}

}  // namespace quarvel
