// The sorts of a fit's predictors: the ascending values of a column (the
// trimmed spreads by which a fit scales its predictors) and the order of the
// observations along one predictor (the sorted passes of a fit of one
// predictor).  Both give one result whatever the threads.
#pragma once

#include <cstddef>

namespace quarvel {

class fit_context;

// qsort comparison of two doubles, ascending.
int compare_doubles(const void* a, const void* b);

// The n values of `column` in ascending order, the order that qsort with
// compare_doubles gives (values that compare equal are equal, -0 and +0
// aside, whose order no sum of the scaling can tell), written into one of the
// two n-double arrays a and b; returns the one that holds them.  column is
// not changed.  A long column of numbers is sorted by the bits of its values,
// eight bits a pass from the lowest (a stable LSD radix sort: each pass keeps
// the order of the previous one among equal digits), in a few passes over
// the data instead of n log n comparisons; a pass whose digit is the same for
// every value is skipped.  A column with a NaN, which has no place in the
// order, goes to qsort; a short one to std::sort.  With blocks > 1 the
// column is cut into that many consecutive blocks (fewer when a block would
// be shorter than a radix sort is worth), each sorted by radix passes, and
// the sorted blocks are merged, each block of the result on a thread of its
// own (engine/blocks.h, on the threads of ctx's call).  Values of equal keys
// have equal bits, so the result is the same for every block count.
const double* sort_ascending(fit_context& ctx, const double* column, std::size_t n, double* a, double* b,
                             int blocks = 1);

// The observations in ascending order of the n values of `column` (numbers,
// no NaN), equal values in observation order: order[s] (0-based) is the
// observation at position s, and sorted[s] its value.  That order is the
// only one of its kind, so any way of finding it gives it: the values are
// dealt into buckets of equal width between the least and the largest (a
// bucket's values all lie below the next bucket's), and each bucket is
// sorted by value, then by observation.
void sort_order(fit_context& ctx, const double* column, std::size_t n, int* order, double* sorted);

}  // namespace quarvel
