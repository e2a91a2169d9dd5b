#include "engine/nearest.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarvel {

namespace {

// The order of the keys: numbers as usual, NaN above every number.
inline bool key_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
inline bool key_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The (r + 1)-th smallest of v[0..size-1] (0 <= r < size); reorders v.
double nth_key(std::vector<double>& v, std::size_t size, std::size_t r) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(r),
                   v.begin() + static_cast<std::ptrdiff_t>(size), key_less);
  return v[r];
}

// Below this many keys the k-th is found by one selection over a copy of all.
constexpr int direct_limit = 4096;
// Sample size of the bracketing step, and the half-width of the bracket in
// sample ranks (at least four standard deviations of the sample rank of the
// k-th key).
constexpr int sample_size = 2048;
constexpr int bracket_ranks = 80;

}  // namespace

double select_nearest(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                      std::vector<double>& candidates) {
  if (k < 1 || k > n) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t un = static_cast<std::size_t>(n);
  double kth = 0.0;
  bool found = false;

  // Step 1: bracket the k-th key between two keys of an evenly spaced sample,
  // then select among the keys inside the bracket only.  The bracket holds
  // the k-th key unless the sample misleads; then step 2 takes over.
  if (n > direct_limit) {
    const int stride = n / sample_size;
    candidates.resize(static_cast<std::size_t>(sample_size));
    for (int s = 0; s < sample_size; ++s) candidates[static_cast<std::size_t>(s)] = distance(1 + s * stride);
    const double ratio = static_cast<double>(k - 1) / static_cast<double>(n);
    const int rank = static_cast<int>(ratio * sample_size);
    // An open end of the bracket is an infinite bound.
    const double infinity = std::numeric_limits<double>::infinity();
    const double lo = rank - bracket_ranks < 0
                          ? -infinity
                          : nth_key(candidates, sample_size, static_cast<std::size_t>(rank - bracket_ranks));
    const double hi = rank + bracket_ranks >= sample_size
                          ? infinity
                          : nth_key(candidates, sample_size, static_cast<std::size_t>(rank + bracket_ranks));
    // Keys below the bracket are counted, keys inside it kept.  A NaN
    // bound (NaN keys in the sample) leaves the work to step 2.
    if (!std::isnan(lo) && !std::isnan(hi)) {
      int below = 0;
      candidates.clear();
      // Blocks of keys are sifted without branches into a small buffer
      // (a NaN key is neither below nor inside the bracket).
      constexpr int block = 1024;
      double kept[block];
      for (int first = 1; first <= n; first += block) {
        const int last = n - first < block ? n : first + block - 1;
        int count = 0;
        for (int i = first; i <= last; ++i) {
          const double key = distance(i);
          below += static_cast<int>(key < lo);
          kept[count] = key;
          count += static_cast<int>(key >= lo) & static_cast<int>(key <= hi);
        }
        candidates.insert(candidates.end(), kept, kept + count);
      }
      const int inside = static_cast<int>(candidates.size());
      if (below < k && k <= below + inside) {
        kth = nth_key(candidates, candidates.size(), static_cast<std::size_t>(k - below - 1));
        found = true;
      }
    }
  }

  // Step 2: one selection over a copy of every key.
  if (!found) {
    candidates.assign(distance.p, distance.p + un);
    kth = nth_key(candidates, un, static_cast<std::size_t>(k - 1));
  }

  // Step 3: the keys below the k-th in observation order, then the ties.
  // Fewer than k keys lie below the k-th, so the unconditional store of the
  // fast loop never passes position k.
  int filled = 0;
  if (!std::isnan(kth)) {
    for (int i = 1; i <= n; ++i) {
      neighbour_order(filled + 1) = i;
      filled += distance(i) < kth ? 1 : 0;
    }
  } else {
    for (int i = 1; i <= n; ++i)
      if (key_less(distance(i), kth)) neighbour_order(++filled) = i;
  }
  for (int i = 1; i <= n && filled < k; ++i) {
    if (key_equal(distance(i), kth)) neighbour_order(++filled) = i;
  }
  return kth;
}

}  // namespace quarvel
