#include "engine/select.h"

namespace quarvel {

namespace {

// The keys of a permutation range and the exchanges of its positions, with a
// running count of the key comparisons made through it.
struct ranked_keys {
  vec1<const double> keys;
  vec1<int> perm;
  int stride;
  long long comparisons = 0;

  double key(int p) const { return keys(1 + static_cast<index_t>(perm(p) - 1) * stride); }
  void swap(int p, int q) const {
    const int w = perm(p);
    perm(p) = perm(q);
    perm(q) = w;
  }
  bool less(double a, double b) {
    ++comparisons;
    return a < b;
  }
};

// Sorts positions l..r (at most a few) by insertion.
void insertion_sort(ranked_keys& s, int l, int r) {
  for (int i = l + 1; i <= r; ++i) {
    for (int j = i; j > l && s.less(s.key(j), s.key(j - 1)); --j) s.swap(j, j - 1);
  }
}

void linear_select(ranked_keys& s, int l, int r, int k);

// The median of medians of positions l..r (more than 5 of them): each group
// of five consecutive positions is sorted and its median moved to the front
// of the range, and the median of those medians is selected among them.
// Returns its key.
double median_of_medians(ranked_keys& s, int l, int r) {
  int medians = 0;
  for (int g = l; g <= r; g += 5) {
    const int last = g + 4 <= r ? g + 4 : r;
    insertion_sort(s, g, last);
    s.swap(l + medians, g + (last - g) / 2);
    ++medians;
  }
  const int middle = l + (medians - 1) / 2;
  linear_select(s, l, l + medians - 1, middle);
  return s.key(middle);
}

// Selection with a linear worst case (Blum, Floyd, Pratt, Rivest and Tarjan):
// the pivot is the median of the medians of groups of five, and the range is
// split three ways, into keys below it, equal to it and above it, so that
// every round drops at least 3/10 of the range however many keys are tied.
// Leaves the contract of select_smallest on positions l..r.
void linear_select(ranked_keys& s, int l, int r, int k) {
  while (r - l + 1 > 5) {
    const double t = median_of_medians(s, l, r);
    // Dutch-flag partition: l..lt-1 below t, lt..i-1 equal, gt+1..r above.
    int lt = l;
    int i = l;
    int gt = r;
    while (i <= gt) {
      const double v = s.key(i);
      if (s.less(v, t)) {
        s.swap(lt, i);
        ++lt;
        ++i;
      } else if (s.less(t, v)) {
        s.swap(i, gt);
        --gt;
      } else {
        ++i;
      }
    }
    if (k < lt) {
      r = lt - 1;
    } else if (k > gt) {
      l = gt + 1;
    } else {
      return;
    }
  }
  insertion_sort(s, l, r);
}

}  // namespace

// select_smallest: the partitioning loop of Floyd-Rivest selection, bounded.
//
//   lower, upper  (in)     positions of perm to work on, lower <= upper
//   k             (in)     target position, lower <= k <= upper
//   stride        (in)     spacing of the keys: the key of index m is keys(1 + (m - 1) * stride)
//   keys          (in)     the keys; never moved
//   perm          (in,out) indices into keys; only positions lower..upper are read or written
//
// On return perm(k) indexes the (k - lower + 1)-th smallest key of the range,
// positions lower..k-1 index keys not greater and k+1..upper keys not smaller.
// While the loop's comparisons stay within select_loop_budget times the
// length of the range, the arrangement left behind is exactly that of the
// loop below (callers depend on it); past that the part of the range still
// open is finished by linear_select.  A k outside lower..upper leaves perm
// untouched.  Returns the key comparisons made.
long long select_smallest(int lower, int upper, int k, int stride, vec1<const double> keys, vec1<int> perm) {
  return select_smallest_budgeted(lower, upper, k, stride, keys, perm, select_loop_budget);
}

long long select_smallest_budgeted(int lower, int upper, int k, int stride, vec1<const double> keys, vec1<int> perm,
                                   long long loop_budget) {
  if (k < lower || k > upper) return 0;
  ranked_keys s{keys, perm, stride};
  const long long budget = loop_budget * (static_cast<long long>(upper) - lower + 1);
  // Comparisons of the loop, counted from the positions the scans reach
  // rather than one by one.
  long long comparisons = 0;
  int l = lower;
  int r = upper;
  while (l < r) {
    // The loop is no longer making progress: finish with a linear worst case.
    // (Positions lower..l-1 already hold keys not greater than any of l..r,
    // and r+1..upper keys not smaller, so l..r is a selection of its own.)
    if (comparisons > budget) {
      linear_select(s, l, r, k);
      break;
    }
    // The pivot is the key now at the target position.
    const double t = s.key(k);
    int i = l;
    int j = r;
    // Put the pivot at l, and the larger of it and key(r) at r, so that after
    // the first exchange key(l) <= t <= key(r) bound both scans.
    s.swap(l, k);
    if (t < s.key(r)) s.swap(l, r);
    comparisons += 1;
    while (i < j) {
      s.swap(i, j);
      i = i + 1;
      j = j - 1;
      const int i0 = i;
      while (s.key(i) < t) i = i + 1;
      const int j0 = j;
      while (t < s.key(j)) j = j - 1;
      comparisons += (i - i0 + 1) + (j0 - j + 1);
    }
    // Move the pivot to its final place j.
    comparisons += 1;
    if (s.key(l) == t) {
      s.swap(l, j);
    } else {
      j = j + 1;
      s.swap(r, j);
    }
    // Continue in the part that holds k.
    if (j <= k) l = j + 1;
    if (k <= j) r = j - 1;
  }
  return comparisons + s.comparisons;
}

}  // namespace quarvel
