// Order-statistic selection on an index permutation (the partitioning loop of
// Floyd and Rivest's selection algorithm, without its sampling step, bounded
// by a selection with a linear worst case).
#pragma once

#include "linalg/index1.h"

namespace quarvel {

// The partitioning loop may make this many key comparisons per position of
// its range before the rest of the selection is handed to the linear one.
constexpr long long select_loop_budget = 16;

// Rearranges perm(lower..upper) so that perm(k) indexes the k-th smallest key
// of that range, positions lower..k-1 index keys not greater and k+1..upper
// keys not smaller.  The key of index m is keys(1 + (m - 1) * stride).  The
// keys are never moved.  Returns the number of key comparisons it made (the
// work of the selection, which the tests count).
long long select_smallest(int lower, int upper, int k, int stride, vec1<const double> keys, vec1<int> perm);

// select_smallest with the loop's budget given (comparisons per position of
// the range): a negative budget hands the whole selection to the linear one.
long long select_smallest_budgeted(int lower, int upper, int k, int stride, vec1<const double> keys, vec1<int> perm,
                                   long long loop_budget);

}  // namespace quarvel
