#include "engine/select.h"

namespace quarvel {

// select_smallest: the partitioning loop of Floyd-Rivest selection.
//
//   lower, upper  (in)     positions of perm to work on, lower <= upper
//   k             (in)     target position, lower <= k <= upper
//   stride        (in)     spacing of the keys: the key of index m is keys(1 + (m - 1) * stride)
//   keys          (in)     the keys; never moved
//   perm          (in,out) indices into keys; only positions lower..upper are read or written
//
// On return perm(k) indexes the (k - lower + 1)-th smallest key of the range,
// positions lower..k-1 index keys not greater and k+1..upper keys not smaller.
// The arrangement left behind is exactly that of the loop below (callers
// depend on it).  A k outside lower..upper leaves perm untouched.  Returns 0.
int select_smallest(int lower, int upper, int k, int stride, vec1<const double> keys, vec1<int> perm) {
  if (k < lower || k > upper) return 0;
  auto key = [&](int p) { return keys(1 + static_cast<index_t>(perm(p) - 1) * stride); };
  auto swap = [&](int p, int q) {
    const int w = perm(p);
    perm(p) = perm(q);
    perm(q) = w;
  };
  int l = lower;
  int r = upper;
  while (l < r) {
    // The pivot is the key now at the target position.
    const double t = key(k);
    int i = l;
    int j = r;
    // Put the pivot at l, and the larger of it and key(r) at r, so that after
    // the first exchange key(l) <= t <= key(r) bound both scans.
    swap(l, k);
    if (t < key(r)) swap(l, r);
    while (i < j) {
      swap(i, j);
      i = i + 1;
      j = j - 1;
      while (key(i) < t) i = i + 1;
      while (t < key(j)) j = j - 1;
    }
    // Move the pivot to its final place j.
    if (key(l) == t) {
      swap(l, j);
    } else {
      j = j + 1;
      swap(r, j);
    }
    // Continue in the part that holds k.
    if (j <= k) l = j + 1;
    if (k <= j) r = j - 1;
  }
  return 0;
}

}  // namespace quarvel
