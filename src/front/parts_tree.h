// The k-d tree of a fit whose observations lie in parts: the cells and
// vertices its cuts make, replayed from the cuts alone, as a fit numbers
// them.
#pragma once

#include <vector>

#include "engine/saved_tree.h"

namespace quarvel {

// What the cuts of a saved tree make: whether every cut could be replayed,
// the cells and the vertices (coordinates point by point, d per vertex, in
// their numbering), and the first cell (1-based; 0 for none) whose cut does
// not lie strictly inside the cell, as every cut of a fit does.
struct replayed_tree {
  bool replayed = false;
  int cells = 0;
  int vertices = 0;
  std::vector<double> coordinates;
  int cut_outside = 0;
};

// Replays the box and cuts of `tree` (its sizes d, n, 2^d and cells set;
// its vertex count is not read) in fresh engine vectors, which are freed
// again (ctx's engine vectors, its log cleared).  Throws std::bad_alloc.
replayed_tree replay_saved_cuts(fit_context& ctx, const saved_tree& tree);

// The first cell of a saved tree, which replays into its saved cells and
// vertices, whose cut is not strictly inside the cell; 0 when none.
int first_cut_outside_its_cell(fit_context& ctx, const saved_tree& tree);

}  // namespace quarvel
