// k-d tree layout and the search for the leaves that contain a point.
//
// Cells are numbered from 1 in creation order (cell 1 the root; the children
// of a cut cell take the next two numbers, lower first).  Inner cell p:
// split_dim(p) = k, split_value(p) = t, lower_child(p) / upper_child(p) its
// children.  Leaf p: split_dim(p) = 0 and lower_child(p)..upper_child(p) the
// positions of its observations in the permutation.  Corner q of a cell is at
// the upper bound in predictor k when bit k-1 of q-1 is set.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

class diagnostics;

constexpr int max_pending_cells = 20;
constexpr int max_found_leaves = 256;

// Lists in `leaves` every leaf whose closed box contains z (depth-first,
// lower side first); leaf_count receives their number.  Never holds more than
// max_pending_cells pending cells (code 187) nor writes more than
// max_found_leaves leaves (code 185); the codes go to `log`.  `leaves` must
// hold max_found_leaves.
void find_leaves(diagnostics& log, vec1<const double> z, vec1<int> leaves, int& leaf_count,
                 vec1<const int> split_dim, vec1<const double> split_value, vec1<const int> lower_child,
                 vec1<const int> upper_child);

}  // namespace quarvel
