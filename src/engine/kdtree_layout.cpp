#include "engine/kdtree_layout.h"

#include "engine/machine.h"

namespace quarvel {

// find_leaves: every leaf whose closed box contains z.
//
//   z            (in)  the point, one coordinate per predictor
//   leaves       (out) cell numbers of the leaves found, depth-first with the
//                      lower side of a cut first; room for max_found_leaves
//   leaf_count   (out) number of leaves written
//   split_dim, split_value, lower_child, upper_child  (in) the tree, one
//                      entry per cell
//
// A point on a cut plane belongs to both sides: the upper child waits on a
// stack while the lower one is searched.  The stack holds at most
// max_pending_cells cells: a further cell is not pushed (its leaves are
// missed) and 187 is reported once.  At most max_found_leaves leaves are
// written: when one more is found the search stops and 185 is reported.
// A link that does not lead to a later cell within the arrays (the children
// of a cell always have larger numbers) or a cut predictor outside z is not
// followed, so that a damaged tree cannot send the search out of bounds or
// round in a cycle.
void find_leaves(diagnostics& log, vec1<const double> z, vec1<int> leaves, int& leaf_count,
                 vec1<const int> split_dim, vec1<const double> split_value, vec1<const int> lower_child,
                 vec1<const int> upper_child) {
  int stack[max_pending_cells];
  int pending = 0;
  bool stack_overflow = false;
  index_t cells = split_dim.size();
  if (split_value.size() < cells) cells = split_value.size();
  if (lower_child.size() < cells) cells = lower_child.size();
  if (upper_child.size() < cells) cells = upper_child.size();
  const index_t room = leaves.size() < max_found_leaves ? leaves.size() : max_found_leaves;
  auto follows = [&](int from, int to) { return to > from && to <= cells; };

  leaf_count = 0;
  int p = cells >= 1 ? 1 : 0;
  while (p > 0) {
    const int k = split_dim(p);
    int next = 0;
    if (k == 0) {
      // A leaf: record it and resume with the latest pending cell.
      if (leaf_count >= room) {
        log.error(engine_code::too_many_leaves);
        break;
      }
      leaf_count = leaf_count + 1;
      leaves(leaf_count) = p;
      next = -1;
    } else if (k < 1 || k > z.size()) {
      next = -1;
    } else if (z(k) == split_value(p)) {
      // On the cut: search below now, above later.
      const int up = upper_child(p);
      if (follows(p, up)) {
        if (pending < max_pending_cells) {
          stack[pending] = up;
          pending = pending + 1;
        } else if (!stack_overflow) {
          stack_overflow = true;
          log.error(engine_code::too_many_pending_cells);
        }
      }
      next = lower_child(p);
    } else if (z(k) > split_value(p)) {
      next = upper_child(p);
    } else {
      next = lower_child(p);
    }
    if (next >= 0 && follows(p, next)) {
      p = next;
    } else if (pending > 0) {
      pending = pending - 1;
      p = stack[pending];
    } else {
      p = 0;
    }
  }
}

}  // namespace quarvel
