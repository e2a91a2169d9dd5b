#include "engine/sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/blocks.h"
#include "engine/context.h"

namespace quarvel {

int compare_doubles(const void* a, const void* b) {
  const double x = *static_cast<const double*>(a);
  const double y = *static_cast<const double*>(b);
  if (x < y) return -1;
  if (x == y) return 0;
  return 1;
}

namespace {

// Columns at least this long are sorted by radix passes.
constexpr std::size_t radix_sort_length = 1024;

// The sort key of a value: its bits, with the sign bit flipped for a
// positive value and every bit flipped for a negative one, so that the keys
// as unsigned integers run in the order of the values.  Equal keys are equal
// bits: an array of numbers has one ascending order of its keys.
std::uint64_t sort_key(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t(1) << 63);
}

bool has_nan_in(const double* v, std::size_t n) {
  return std::any_of(v, v + n, [](double x) { return std::isnan(x); });
}

// The n values of column (no NaN among them) in the ascending order of
// their keys, by radix passes of eight bits from the lowest, into a or b;
// returns the one that holds them.  A pass whose digit is the same for every
// value is skipped.
const double* radix_sort(const double* column, std::size_t n, double* a, double* b) {
  constexpr int passes = 8;
  std::size_t count[passes][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = sort_key(column[i]);
    for (int d = 0; d < passes; ++d) ++count[d][(k >> (8 * d)) & 0xff];
  }
  const double* from = column;
  double* to = a;
  for (int d = 0; d < passes; ++d) {
    std::size_t* c = count[d];
    // Every value has the same digit: the pass would change nothing.
    if (c[(sort_key(column[0]) >> (8 * d)) & 0xff] == n) continue;
    std::size_t start = 0;
    for (int digit = 0; digit < 256; ++digit) {
      const std::size_t here = c[digit];
      c[digit] = start;
      start += here;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(sort_key(from[i]) >> (8 * d)) & 0xff]++] = from[i];
    from = to;
    to = to == a ? b : a;
  }
  if (from == column) {
    std::copy(column, column + n, a);
    return a;
  }
  return from;
}

// One sorted run of a merge: its values and their count.
struct sorted_run {
  const double* v;
  std::size_t n;
};

// Where the first `rank` values of the merged runs end in each run: split[j]
// values of run j, summing to rank, with no value before a split greater
// than any value after one.  The values before the splits are those whose
// keys lie below the rank-th smallest key, then as many of that key as rank
// still needs, taken from the runs in order (equal keys being equal bits,
// which run gives them changes nothing).
void rank_splits(const std::vector<sorted_run>& runs, std::size_t rank, std::size_t* split) {
  const auto below = [](const sorted_run& r, std::uint64_t key) {
    return static_cast<std::size_t>(
        std::lower_bound(r.v, r.v + r.n, key, [](double x, std::uint64_t k) { return sort_key(x) < k; }) - r.v);
  };
  const auto up_to = [](const sorted_run& r, std::uint64_t key) {
    return static_cast<std::size_t>(
        std::upper_bound(r.v, r.v + r.n, key, [](std::uint64_t k, double x) { return k < sort_key(x); }) - r.v);
  };
  // The smallest key with at least `rank` keys at or below it.
  std::uint64_t lo = 0, hi = ~std::uint64_t(0);
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::size_t at_most = 0;
    for (const sorted_run& r : runs) at_most += up_to(r, mid);
    if (at_most >= rank)
      hi = mid;
    else
      lo = mid + 1;
  }
  std::size_t taken = 0;
  for (std::size_t j = 0; j < runs.size(); ++j) {
    split[j] = below(runs[j], lo);
    taken += split[j];
  }
  for (std::size_t j = 0; j < runs.size() && taken < rank; ++j) {
    const std::size_t more = std::min(rank - taken, up_to(runs[j], lo) - split[j]);
    split[j] += more;
    taken += more;
  }
}

// Merges the parts [from[j], to[j]) of the sorted runs into out, in the
// ascending order of their keys.
void merge_runs(const std::vector<sorted_run>& runs, const std::size_t* from, const std::size_t* to, double* out) {
  // A heap of the runs' next keys, the smallest on top.
  std::vector<std::pair<std::uint64_t, std::size_t>> heads;
  std::vector<std::size_t> next(from, from + runs.size());
  for (std::size_t j = 0; j < runs.size(); ++j)
    if (next[j] < to[j]) heads.push_back({sort_key(runs[j].v[next[j]]), j});
  const auto later = [](const std::pair<std::uint64_t, std::size_t>& x, const std::pair<std::uint64_t, std::size_t>& y) {
    return x > y;
  };
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    const std::size_t j = heads.back().second;
    *out++ = runs[j].v[next[j]++];
    if (next[j] < to[j]) {
      heads.back().first = sort_key(runs[j].v[next[j]]);
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
}

}  // namespace

namespace {

// (value, observation) in the order of sort_order: by value, then by
// observation.
bool sorts_before(double a, int i, double b, int j) { return a < b || (a == b && i < j); }

// The bucket of v among `buckets` of equal width from lo, per_half being
// buckets over half the width of the range (so that the width is finite
// whatever the values): never decreasing in v.
std::size_t bucket_of(double v, double lo, double per_half, std::size_t buckets) {
  const double at = (0.5 * v - 0.5 * lo) * per_half;
  if (!(at > 0.0)) return 0;
  return at >= static_cast<double>(buckets - 1) ? buckets - 1 : static_cast<std::size_t>(at);
}

// buckets over half the range lo..hi, or 0 (one bucket) where that is not
// a finite number.
double buckets_per_half(double lo, double hi, std::size_t buckets) {
  const double half = 0.5 * hi - 0.5 * lo;
  const double per_half = half > 0.0 ? static_cast<double>(buckets) / half : 0.0;
  return std::isfinite(per_half) ? per_half : 0.0;
}

// Sorts (value[s], order[s]), s = 0..len-1, in place by insertion.
void insertion_sort(double* value, int* order, std::size_t len) {
  for (std::size_t s = 1; s < len; ++s) {
    const double v = value[s];
    const int i = order[s];
    std::size_t hole = s;
    while (hole > 0 && sorts_before(v, i, value[hole - 1], order[hole - 1])) {
      value[hole] = value[hole - 1];
      order[hole] = order[hole - 1];
      --hole;
    }
    value[hole] = v;
    order[hole] = i;
  }
}

// Sorts (value[s], order[s]), s = 0..len-1, in place: into buckets of equal
// width over the range's values (through the scratch), each of a few then
// sorted by insertion; a range whose values crowd into one bucket (no
// spread to use) by comparisons.
void sort_range(double* value, int* order, std::size_t len, std::vector<std::pair<double, int>>& scratch,
                std::vector<std::size_t>& start) {
  if (len <= 16) {
    insertion_sort(value, order, len);
    return;
  }
  double lo = value[0], hi = value[0];
  for (std::size_t s = 1; s < len; ++s) {
    lo = std::min(lo, value[s]);
    hi = std::max(hi, value[s]);
  }
  const std::size_t buckets = len / 2;
  const double per_half = buckets_per_half(lo, hi, buckets);
  start.assign(buckets + 1, 0);
  for (std::size_t s = 0; s < len; ++s) ++start[bucket_of(value[s], lo, per_half, buckets) + 1];
  std::size_t largest = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    largest = std::max(largest, start[b + 1]);
    start[b + 1] += start[b];
  }
  scratch.resize(len);
  if (largest > len / 2) {
    for (std::size_t s = 0; s < len; ++s) scratch[s] = {value[s], order[s]};
    std::sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len),
              [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                return sorts_before(a.first, a.second, b.first, b.second);
              });
    for (std::size_t s = 0; s < len; ++s) {
      value[s] = scratch[s].first;
      order[s] = scratch[s].second;
    }
    return;
  }
  for (std::size_t s = 0; s < len; ++s) scratch[start[bucket_of(value[s], lo, per_half, buckets)]++] = {value[s], order[s]};
  for (std::size_t s = 0; s < len; ++s) {
    value[s] = scratch[s].first;
    order[s] = scratch[s].second;
  }
  // start[b] now ends bucket b.
  std::size_t begin = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    insertion_sort(value + begin, order + begin, start[b] - begin);
    begin = start[b];
  }
}

}  // namespace

void sort_order(fit_context& ctx, const double* column, std::size_t n, int* order, double* sorted) {
  if (n == 0) return;
  // The observations dealt into coarse buckets of about a thousand (in
  // observation order within each), straight into the outputs; then each
  // bucket sorted on its own, within the cache.  Both steps go by blocks on
  // the call's threads: each block of observations counts its bucket sizes
  // and deals its own into its places, the blocks in observation order;
  // each block of buckets is sorted by one thread.
  const int blocks = block_count(ctx, n);
  const std::size_t ub = static_cast<std::size_t>(blocks);
  std::vector<double> block_lo(ub), block_hi(ub);
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    double lo = column[begin], hi = column[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
      lo = std::min(lo, column[i]);
      hi = std::max(hi, column[i]);
    }
    block_lo[static_cast<std::size_t>(block)] = lo;
    block_hi[static_cast<std::size_t>(block)] = hi;
  });
  const double lo = *std::min_element(block_lo.begin(), block_lo.end());
  const double hi = *std::max_element(block_hi.begin(), block_hi.end());
  const std::size_t buckets = std::max<std::size_t>(1, std::min<std::size_t>(n / 1024, 4096));
  const double per_half = buckets_per_half(lo, hi, buckets);
  // counts[b * buckets + c]: block b's observations in bucket c, then
  // where they go.
  std::vector<std::size_t> counts(ub * buckets, 0);
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    std::size_t* count = counts.data() + static_cast<std::size_t>(block) * buckets;
    for (std::size_t i = begin; i < end; ++i) ++count[bucket_of(column[i], lo, per_half, buckets)];
  });
  std::vector<std::size_t> start(buckets + 1, 0);
  std::size_t at = 0;
  for (std::size_t c = 0; c < buckets; ++c) {
    start[c] = at;
    for (std::size_t b = 0; b < ub; ++b) {
      const std::size_t here = counts[b * buckets + c];
      counts[b * buckets + c] = at;
      at += here;
    }
  }
  start[buckets] = at;
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    std::size_t* next = counts.data() + static_cast<std::size_t>(block) * buckets;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t s = next[bucket_of(column[i], lo, per_half, buckets)]++;
      sorted[s] = column[i];
      order[s] = static_cast<int>(i);
    }
  });
  for_blocks(ctx, buckets, std::min<int>(blocks, static_cast<int>(buckets)),
             [&](int, std::size_t first, std::size_t last) {
               std::vector<std::pair<double, int>> scratch;
               std::vector<std::size_t> fine;
               for (std::size_t c = first; c < last; ++c)
                 sort_range(sorted + start[c], order + start[c], start[c + 1] - start[c], scratch, fine);
             });
}

const double* sort_ascending(fit_context& ctx, const double* column, std::size_t n, double* a, double* b, int blocks) {
  // Each block holds at least a column's worth for the radix passes.
  const std::size_t most = n / radix_sort_length;
  if (blocks < 1 || most < 2) blocks = 1;
  if (static_cast<std::size_t>(blocks) > most && most >= 2) blocks = static_cast<int>(most);
  if (blocks == 1) {
    const bool has_nan = has_nan_in(column, n);
    if (!has_nan && n >= radix_sort_length) return radix_sort(column, n, a, b);
    std::copy(column, column + n, a);
    if (has_nan)
      std::qsort(a, n, sizeof(double), compare_doubles);
    else
      std::sort(a, a + n);
    return a;
  }
  // On several blocks: each block's values sorted by radix passes into its
  // part of b; then each block of the result merged from the parts of the
  // sorted blocks that fall into it, into a.  Two sections in all, whatever
  // the length: the threads wait for each other twice.
  const std::size_t ub = static_cast<std::size_t>(blocks);
  std::vector<sorted_run> runs(ub);
  std::vector<char> nan_in(ub, 0);
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    const std::size_t k = static_cast<std::size_t>(block);
    runs[k] = {b + begin, end - begin};
    if (has_nan_in(column + begin, end - begin)) {
      nan_in[k] = 1;
      return;
    }
    const double* sorted = radix_sort(column + begin, end - begin, a + begin, b + begin);
    if (sorted != b + begin) std::copy(sorted, sorted + (end - begin), b + begin);
  });
  if (std::any_of(nan_in.begin(), nan_in.end(), [](char c) { return c != 0; }))
    return sort_ascending(ctx, column, n, a, b, 1);
  // Each block of the result finds where it starts and ends in every run
  // and merges those parts.
  for_blocks(ctx, n, blocks, [&](int, std::size_t begin, std::size_t end) {
    std::vector<std::size_t> first(ub), last(ub);
    rank_splits(runs, begin, first.data());
    rank_splits(runs, end, last.data());
    merge_runs(runs, first.data(), last.data(), a + begin);
  });
  return a;
}

}  // namespace quarvel
