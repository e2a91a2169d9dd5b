#include "engine/nearest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/blocks.h"

namespace quarvel {

namespace {

// The order of the keys: numbers as usual, NaN above every number.
inline bool key_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
inline bool key_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The (r + 1)-th smallest of v[0..size-1] (0 <= r < size); reorders v.
double nth_key(key_buffer& v, std::size_t size, std::size_t r) {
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
// Keys sifted at a time into a buffer on the stack.
constexpr int sift_block = 1024;
// Observations per block of the split passes.
constexpr int split_block = 16384;

// Step 1a: the bounds lo <= hi of a bracket that holds the k-th key unless an
// evenly spaced sample misleads (an open end is an infinite bound), for
// n > direct_limit.  false when a bound is NaN (NaN keys in the sample): the
// bracket is of no use then.  Overwrites candidates.
bool bracket_kth(int n, int k, vec1<const double> distance, key_buffer& candidates, double& lo,
                 double& hi) {
  const int stride = n / sample_size;
  candidates.resize(static_cast<std::size_t>(sample_size));
  for (int s = 0; s < sample_size; ++s) candidates[static_cast<std::size_t>(s)] = distance(1 + s * stride);
  const double ratio = static_cast<double>(k - 1) / static_cast<double>(n);
  const int rank = static_cast<int>(ratio * sample_size);
  const double infinity = std::numeric_limits<double>::infinity();
  lo = rank - bracket_ranks < 0 ? -infinity
                                : nth_key(candidates, sample_size, static_cast<std::size_t>(rank - bracket_ranks));
  hi = rank + bracket_ranks >= sample_size
           ? infinity
           : nth_key(candidates, sample_size, static_cast<std::size_t>(rank + bracket_ranks));
  return !std::isnan(lo) && !std::isnan(hi);
}

// Step 1b for distance(first..last): counts the keys below lo and copies
// those inside [lo, hi] in observation order, without branches through a
// buffer on the stack (a NaN key is neither below nor inside):
// keep(kept, count) receives each buffer's keys.  `below` is added to.
template <class Keep>
void sift_keys(int first, int last, vec1<const double> distance, double lo, double hi, int& below, Keep&& keep) {
  double kept[sift_block];
  for (int start = first; start <= last; start += sift_block) {
    const int end = last - start < sift_block ? last : start + sift_block - 1;
    int count = 0;
    for (int i = start; i <= end; ++i) {
      const double key = distance(i);
      below += static_cast<int>(key < lo);
      kept[count] = key;
      count += static_cast<int>(key >= lo) & static_cast<int>(key <= hi);
    }
    keep(kept, count);
  }
}

// Step 2: the k-th key by one selection over a copy of every key.
double kth_of_copy(int n, int k, vec1<const double> distance, key_buffer& candidates) {
  candidates.assign(distance.p, distance.p + static_cast<std::size_t>(n));
  return nth_key(candidates, static_cast<std::size_t>(n), static_cast<std::size_t>(k - 1));
}

// Step 3: the keys below kth in observation order, then the ties.  Fewer
// than k keys lie below the k-th, so the unconditional store of the fast
// loop never passes position k.
void list_nearest(int n, int k, vec1<const double> distance, vec1<int> neighbour_order, double kth) {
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
}

}  // namespace

double select_nearest(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                      key_buffer& candidates) {
  if (k < 1 || k > n) return std::numeric_limits<double>::quiet_NaN();
  double kth = 0.0;
  bool found = false;

  // Step 1: bracket the k-th key between two keys of an evenly spaced sample,
  // then select among the keys inside the bracket only.  The bracket holds
  // the k-th key unless the sample misleads; then step 2 takes over.
  double lo = 0.0, hi = 0.0;
  if (n > direct_limit && bracket_kth(n, k, distance, candidates, lo, hi)) {
    int below = 0;
    candidates.clear();
    sift_keys(1, n, distance, lo, hi, below,
              [&](const double* kept, int count) { candidates.insert(candidates.end(), kept, kept + count); });
    const int inside = static_cast<int>(candidates.size());
    if (below < k && k <= below + inside) {
      kth = nth_key(candidates, candidates.size(), static_cast<std::size_t>(k - below - 1));
      found = true;
    }
  }

  // Step 2: one selection over a copy of every key.
  if (!found) kth = kth_of_copy(n, k, distance, candidates);

  // Step 3: the listing in observation order.
  list_nearest(n, k, distance, neighbour_order, kth);
  return kth;
}

namespace {

// The squared distances (key(i) - centre)^2 of observations sorted by key:
// positions 1..left lie below the centre (their distances fall), left +
// 1..n at or above it (their distances rise).
struct sorted_distances {
  int n;
  vec1<const double> key;
  double centre;
  int left;
  sorted_distances(int count, vec1<const double> keys, double at)
      : n(count), key(keys), centre(at),
        left(static_cast<int>(std::lower_bound(keys.p, keys.p + count, at) - keys.p)) {}
  double d(int i) const {
    const double diff = key(i) - centre;
    return diff * diff;
  }
  // The first position of 1..left whose distance is at most (below, with
  // strict) `bound`, left + 1 for none; the last of left + 1..n, left for
  // none.
  int first_left(double bound, bool strict) const {
    int lo = 1, hi = left + 1;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      const double v = d(mid);
      if (strict ? v < bound : v <= bound)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  int last_right(double bound, bool strict) const {
    int lo = left, hi = n;
    while (lo < hi) {
      const int mid = hi - (hi - lo) / 2;
      const double v = d(mid);
      if (strict ? v < bound : v <= bound)
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo;
  }
};

}  // namespace

int sorted_count_below(int n, vec1<const double> key, double centre, double bound) {
  if (n < 1) return 0;
  const sorted_distances s(n, key, centre);
  return s.last_right(bound, true) - s.first_left(bound, true) + 1;
}

int sorted_listed_below(const sorted_neighbourhood& found, int n, vec1<const double> key, double bound) {
  // The listing holds every distance below kth and then some at it.
  if (bound > found.kth) return found.k;
  return sorted_count_below(n, key, found.centre, bound);
}

sorted_neighbourhood find_nearest_sorted(int n, int k, vec1<const double> key, double centre) {
  sorted_neighbourhood found;
  found.centre = centre;
  found.k = k;
  if (k < 1 || k > n) {
    found.kth = std::numeric_limits<double>::quiet_NaN();
    return found;
  }
  const sorted_distances s(n, key, centre);
  const int left = s.left;
  const auto d = [&](int i) { return s.d(i); };
  const auto first_left = [&](double bound, bool strict) { return s.first_left(bound, strict); };
  const auto last_right = [&](double bound, bool strict) { return s.last_right(bound, strict); };
  // How many distances are at most `bound`.
  const auto at_most = [&](double bound) { return last_right(bound, false) - first_left(bound, false) + 1; };

  // The k-th smallest distance: the least distance of an observation with
  // at least k distances at most it, searched among the falling ones (the
  // last position that qualifies) and the rising ones (the first).
  double kth = std::numeric_limits<double>::infinity();
  bool any = false;
  if (left >= 1 && at_most(d(1)) >= k) {
    int lo = 1, hi = left;
    while (lo < hi) {
      const int mid = hi - (hi - lo) / 2;
      if (at_most(d(mid)) >= k)
        lo = mid;
      else
        hi = mid - 1;
    }
    kth = d(lo);
    any = true;
  }
  if (left < n && at_most(d(n)) >= k) {
    int lo = left + 1, hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (at_most(d(mid)) >= k)
        hi = mid;
      else
        lo = mid + 1;
    }
    if (!any || d(lo) < kth) kth = d(lo);
  }
  found.kth = kth;
  found.first = first_left(kth, true);
  found.last = last_right(kth, true);
  found.tied_first = first_left(kth, false);
  return found;
}

sorted_stretch stretch_at(const sorted_neighbourhood& found, int row, int rows) {
  // Rows 1..below: the run first..last below kth; then the runs at kth
  // beside it, the lower positions (tied_first..first - 1) first.
  const int below = found.last - found.first + 1;
  const int before = found.first - found.tied_first;
  sorted_stretch run;
  if (row <= below) {
    run.position = found.first + row - 1;
    run.rows = std::min(rows, below - row + 1);
  } else if (row - below <= before) {
    run.position = found.tied_first + (row - below) - 1;
    run.rows = std::min(rows, before - (row - below) + 1);
  } else {
    run.position = found.last + (row - below - before);
    run.rows = rows;
  }
  return run;
}

void list_nearest_sorted(const sorted_neighbourhood& found, int first_row, int last_row, vec1<const double> key,
                         vec1<double> distance, vec1<int> neighbour_order) {
  const int below = found.last - found.first + 1;
  for (int r = first_row; r <= last_row;) {
    const sorted_stretch run = stretch_at(found, r, last_row - r + 1);
    for (int t = 0; t < run.rows; ++t) {
      const int i = run.position + t;
      if (r + t <= below) {
        const double diff = key(i) - found.centre;
        distance(i) = diff * diff;
      } else {
        distance(i) = found.kth;
      }
      neighbour_order(r + t) = i;
    }
    r += run.rows;
  }
}

bool sorted_determined(const neighbourhood_needs& needs, mat1<const double> x, vec1<const double> weights,
                       const sorted_neighbourhood& found, double rho) {
  determination_count counted(needs, x);
  for (int r = 1; r <= found.k && !counted.complete();) {
    const sorted_stretch run = stretch_at(found, r, found.k - r + 1);
    for (int t = 0; t < run.rows && !counted.complete(); ++t) {
      const int i = run.position + t;
      const double diff = x(i, 1) - found.centre;
      if (weights(i) > 0.0 && diff * diff < rho) counted.add(i);
    }
    r += run.rows;
  }
  return counted.complete();
}

double select_nearest_sorted(int n, int k, vec1<const double> key, double centre, vec1<double> distance,
                             vec1<int> neighbour_order) {
  const sorted_neighbourhood found = find_nearest_sorted(n, k, key, centre);
  if (k >= 1 && k <= n) list_nearest_sorted(found, 1, k, key, distance, neighbour_order);
  return found.kth;
}

double kth_smallest_split(int n, int k, vec1<const double> keys, key_buffer& candidates,
                          std::vector<int>& counts, section_team& team) {
  if (k < 1 || k > n) return std::numeric_limits<double>::quiet_NaN();
  if (n <= direct_limit) return kth_of_copy(n, k, keys, candidates);
  // The blocks' counts: below(b) and inside(b) at counts[3 b ..], inside
  // turned into running offsets in block order.
  const fixed_blocks split{1, n, split_block};
  const int blocks = split.count();
  counts.assign(static_cast<std::size_t>(3 * blocks + 3), 0);

  // Step 1, as select_nearest's: the sift counts its blocks first, then
  // copies the keys inside the bracket to their places, in block order.
  double lo = 0.0, hi = 0.0;
  if (bracket_kth(n, k, keys, candidates, lo, hi)) {
    team.run(blocks, [&](int b) {
      int below = 0, inside = 0;
      sift_keys(split.first_of(b), split.last_of(b), keys, lo, hi, below,
                [&](const double*, int count) { inside += count; });
      counts[static_cast<std::size_t>(3 * b)] = below;
      counts[static_cast<std::size_t>(3 * b + 1)] = inside;
    });
    int below = 0, inside = 0;
    for (int b = 0; b < blocks; ++b) {
      below += counts[static_cast<std::size_t>(3 * b)];
      const int here = counts[static_cast<std::size_t>(3 * b + 1)];
      counts[static_cast<std::size_t>(3 * b + 1)] = inside;
      inside += here;
    }
    if (below < k && k <= below + inside) {
      candidates.resize(static_cast<std::size_t>(inside));
      team.run(blocks, [&](int b) {
        double* to = candidates.data() + counts[static_cast<std::size_t>(3 * b + 1)];
        int unused = 0;
        sift_keys(split.first_of(b), split.last_of(b), keys, lo, hi, unused, [&](const double* kept, int count) {
          std::memcpy(to, kept, static_cast<std::size_t>(count) * sizeof(double));
          to += count;
        });
      });
      // Many candidates (a large n): the same selection among them, so that
      // the selection left on the caller's thread is over a few thousand
      // (only while the bracket shrinks the keys: tied keys may all lie
      // inside it).
      if (inside > direct_limit && inside <= n / 4) {
        key_buffer inner_candidates;
        std::vector<int> inner_counts;
        return kth_smallest_split(inside, k - below, vec1<const double>(candidates.data(), inside),
                                  inner_candidates, inner_counts, team);
      }
      return nth_key(candidates, candidates.size(), static_cast<std::size_t>(k - below - 1));
    }
  }

  // Step 2, on the caller's thread.
  return kth_of_copy(n, k, keys, candidates);
}

double select_nearest_split(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                            key_buffer& candidates, std::vector<int>& counts, section_team& team) {
  if (team.alone() || n <= direct_limit || k < 1 || k > n)
    return select_nearest(n, k, distance, neighbour_order, candidates);
  const double kth = kth_smallest_split(n, k, distance, candidates, counts, team);
  if (std::isnan(kth)) {
    list_nearest(n, k, distance, neighbour_order, kth);
    return kth;
  }
  const fixed_blocks split{1, n, split_block};
  const int blocks = split.count();
  counts.assign(static_cast<std::size_t>(3 * blocks + 3), 0);

  // Step 3: each block counts its keys below kth and equal to it; then
  // writes the ones below at their running offset and, up to k entries, the
  // ones equal after all those below, in block order.
  team.run(blocks, [&](int b) {
    int below = 0, equal = 0;
    for (int i = split.first_of(b); i <= split.last_of(b); ++i) {
      below += distance(i) < kth ? 1 : 0;
      equal += distance(i) == kth ? 1 : 0;
    }
    counts[static_cast<std::size_t>(3 * b)] = below;
    counts[static_cast<std::size_t>(3 * b + 2)] = equal;
  });
  int below = 0;
  for (int b = 0; b < blocks; ++b) {
    const int here = counts[static_cast<std::size_t>(3 * b)];
    counts[static_cast<std::size_t>(3 * b)] = below;
    below += here;
  }
  int equal = below;
  for (int b = 0; b < blocks; ++b) {
    const int here = counts[static_cast<std::size_t>(3 * b + 2)];
    counts[static_cast<std::size_t>(3 * b + 2)] = equal;
    equal += here;
  }
  team.run(blocks, [&](int b) {
    int filled = counts[static_cast<std::size_t>(3 * b)];
    int tied = counts[static_cast<std::size_t>(3 * b + 2)];
    const int last = split.last_of(b);
    for (int i = split.first_of(b); i <= last; ++i) {
      const double key = distance(i);
      if (key < kth) {
        neighbour_order(++filled) = i;
      } else if (key == kth && tied < k) {
        neighbour_order(++tied) = i;
      }
    }
  });
  return kth;
}

}  // namespace quarvel

namespace quarvel {

determination_count::determination_count(const neighbourhood_needs& needs, mat1<const double> x)
    : needs_(needs), x_(x) {
  missing_ = needs.points > 0 ? 1 : 0;
  for (int c = 0; c < needs.coordinates; ++c) missing_ += needs.values[c] > 0 ? 1 : 0;
}

void determination_count::add(int i) {
  if (missing_ == 0) return;
  const int coordinates = needs_.coordinates;
  if (points_ < needs_.points) {
    bool seen = false;
    for (int r = 0; r < points_ && !seen; ++r) {
      const int other = point_[r];
      bool same = true;
      for (int c = 0; c < coordinates && same; ++c) same = x_(i, needs_.coordinate[c]) == x_(other, needs_.coordinate[c]);
      seen = same;
    }
    if (!seen) {
      point_[points_++] = i;
      if (points_ == needs_.points) --missing_;
    }
  }
  for (int c = 0; c < coordinates; ++c) {
    int& count = value_count_[c];
    if (count >= needs_.values[c]) continue;
    const double v = x_(i, needs_.coordinate[c]);
    bool seen = false;
    for (int r = 0; r < count && !seen; ++r) seen = value_[c][r] == v;
    if (seen) continue;
    value_[c][count++] = v;
    if (count == needs_.values[c]) --missing_;
  }
}

bool neighbourhood_determined(const neighbourhood_needs& needs, mat1<const double> x, vec1<const double> weights,
                              vec1<const double> distance, vec1<const int> rows, int count, double rho) {
  determination_count counted(needs, x);
  for (int s = 1; s <= count && !counted.complete(); ++s) {
    const int i = rows(s);
    if (weights(i) > 0.0 && distance(i) < rho) counted.add(i);
  }
  return counted.complete();
}

grown_radius grow_radius(const neighbourhood_needs& needs, mat1<const double> x, vec1<const double> weights, int n,
                         vec1<const double> distance, vec1<const int> rows, int count, double rho,
                         std::vector<std::pair<double, int>>& candidates) {
  grown_radius grown;
  // The observations that carry the fit now, then those of positive weight
  // beyond them, nearest first (a batch at a time, each batch the smallest
  // of the rest by distance and observation), until they determine it.
  determination_count counted(needs, x);
  for (int s = 1; s <= count; ++s) {
    const int i = rows(s);
    if (weights(i) > 0.0 && distance(i) < rho) counted.add(i);
  }
  candidates.clear();
  for (int i = 1; i <= n; ++i)
    if (weights(i) > 0.0 && !(distance(i) < rho)) candidates.emplace_back(distance(i), i);
  const std::size_t total = candidates.size();
  std::size_t next = 0, batch = 32;
  while (!counted.complete() && next < total) {
    const std::size_t end = total - next < batch ? total : next + batch;
    const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(next);
    const auto last = candidates.begin() + static_cast<std::ptrdiff_t>(end);
    if (end < total) std::nth_element(first, last, candidates.end());
    std::sort(first, last);
    for (std::size_t c = next; c < end; ++c) {
      counted.add(candidates[c].second);
      if (counted.complete()) {
        grown.found = true;
        grown.last = candidates[c].first;
        break;
      }
    }
    next = end;
    batch *= 2;
  }
  if (!grown.found) return grown;
  // The next distinct distance of any observation beyond the last one
  // needed.
  const double infinity = std::numeric_limits<double>::infinity();
  double beyond = infinity;
  bool any_beyond = false;
  for (int i = 1; i <= n; ++i) {
    if (!(distance(i) > grown.last)) continue;
    any_beyond = true;
    if (distance(i) < beyond) beyond = distance(i);
  }
  if (!any_beyond) beyond = grown.last > 0.0 ? 4.0 * grown.last : infinity;
  grown.rho = beyond;
  return grown;
}

int list_grown(int n, int k, vec1<const double> distance, double last, bool chained, vec1<int> neighbour_order) {
  int count = 0;
  if (chained) {
    count = k;
    for (int s = k + 1; s <= n; ++s) {
      if (!(distance(neighbour_order(s)) <= last)) continue;
      ++count;
      const int moved = neighbour_order(s);
      neighbour_order(s) = neighbour_order(count);
      neighbour_order(count) = moved;
    }
  } else {
    for (int i = 1; i <= n; ++i)
      if (distance(i) <= last) neighbour_order(++count) = i;
  }
  return count;
}

}  // namespace quarvel
