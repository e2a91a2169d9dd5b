// Regenerates a saved k-d tree from its cuts.
#pragma once

#include "engine/workspace.h"

namespace quarvel {

// Replays the saved cuts split_dim / split_value of cells 1..tree.nc of
// `tree` in order: fills box corners 2..nq-1, the corner lists of every cell
// (cell_vertex), the child links of every inner cell (lower_child,
// upper_child; leaves are left as they are, 0 for a restored tree) and the
// coordinates of vertices nq+1..tree.nv, so that the children and the
// vertices get the numbers the tree build gave them.  vertex_coord(1, k) and
// vertex_coord(nq, k) must hold the box on entry; vertex_coord has
// tree.vertex_capacity rows.  Origins are not recorded.
//
// Reports 193 (to `log`) when the cells or the vertices that the cuts make
// do not number tree.nc and tree.nv.  A saved tree that would need more room
// than the arrays have is replayed as far as it fits (cuts of cells that
// were never created, on a predictor outside 1..d, or whose children have no
// room are skipped) and reported the same way.  Returns whether the cuts
// replayed into the saved counts (false exactly when 193 was reported).
bool rebuild_tree(diagnostics& log, const engine_views& tree);

// The replay of rebuild_tree without its checks: the cells and vertices
// the cuts make (vertices past the capacity are refused, counted in
// `refused`, and not written), and whether a cut could not be replayed (a
// cut of a cell never created, on a predictor outside 1..d, without room
// for its children; or tables too small for the box).  cells is 0 when not
// even the box and the root fit.  What the vertices' splits report goes to
// `log`.
struct replayed_cuts {
  int cells = 0;
  int vertices = 0;
  int refused = 0;
  bool damaged = false;
};
replayed_cuts replay_cuts(diagnostics& log, const engine_views& tree);

}  // namespace quarvel
