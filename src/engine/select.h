// Order-statistic selection on an index permutation (the partitioning loop of
// Floyd and Rivest's selection algorithm, without its sampling step).
#pragma once

#include "linalg/index1.h"

namespace quarvel {

// Rearranges perm(lower..upper) so that perm(k) indexes the k-th smallest key
// of that range, positions lower..k-1 index keys not greater and k+1..upper
// keys not smaller.  The key of index m is keys(1 + (m - 1) * stride).  The
// keys are never moved.  Returns 0.
int select_smallest(int lower, int upper, int k, int stride, vec1<const double> keys, vec1<int> perm);

}  // namespace quarvel
