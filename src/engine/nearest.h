// The k nearest observations of a local fit, listed in observation order.
#pragma once

#include <vector>

#include "engine/parallel.h"
#include "engine/zeroed_array.h"
#include "linalg/index1.h"

namespace quarvel {

// The selections' copies of keys: growing a large one writes nothing
// (fresh pages read as zero), so that the first writes, on the threads that
// fill it, are the only ones.
using key_buffer = std::vector<double, mapped_allocator<double>>;

// select_nearest: the k smallest of distance(1..n) in observation order.
//
//   n, k          (in)   observations and neighbourhood size, 1 <= k <= n
//   distance      (in)   the keys; never moved.  A NaN counts as larger than
//                        every number, and NaNs as equal to one another.
//   neighbour_order (out) positions 1..k: every i with distance(i) below the
//                        k-th smallest key, in increasing i, then the lowest
//                        i whose key equals it, up to k entries; positions
//                        k + 1..n are not written
//   candidates    (work) resized as needed
//
// Returns the k-th smallest key (the same number whatever arrangement a
// selection would leave).  With k outside 1..n nothing is written and NaN
// is returned.
double select_nearest(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                      key_buffer& candidates);

// select_nearest with its passes over the keys split by fixed blocks of
// observations over the threads of `team`; the outputs are those of
// select_nearest, whatever the team.
//   counts (work) resized as needed.
double select_nearest_split(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                            key_buffer& candidates, std::vector<int>& counts, section_team& team);

// The k-th smallest of keys(1..n) (a NaN larger than every number), found
// with the passes over the keys split by fixed blocks over the threads of
// `team`: the number select_nearest returns.  With k outside 1..n, NaN.
//   candidates, counts (work) resized as needed.
double kth_smallest_split(int n, int k, vec1<const double> keys, key_buffer& candidates,
                          std::vector<int>& counts, section_team& team);

}  // namespace quarvel
