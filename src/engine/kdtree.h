// Construction of the k-d tree and its shared vertices.
//
// The bounding box of the predictors is cut at medians, breadth-first, until
// every cell holds at most leaf_size observations (or cannot be cut); the
// corners of all cells form a set of shared vertices, numbered in creation
// order.  The vertex fits that follow the build are localfit/tree_fit.h.
#pragma once

#include "engine/workspace.h"
#include "linalg/index1.h"

namespace quarvel {

// The margin by which the box widens the range [lo, hi] of one predictor on
// each side: 0.5 % of the range, or of 1e-10 times the larger magnitude
// when the range is smaller than that.  The absolute floor of 1e-300 only
// keeps a range of zeros from a box of width 0; a tiny but genuine range
// keeps a box of its own size, so that vertex slopes along it are not
// blended across a box many orders of magnitude wider than the data.
double box_margin(double lo, double hi);

// Puts a box around the n x d observations x (leading dimension n):
// vertex_coord(1, k) and vertex_coord(nq, k) are the extremes of predictor k
// widened on both sides by 0.5 % of the range (of a tiny multiple of the
// magnitude when all values are equal), and rows 2..nq-1 are the other
// corners in corner order (corner q has coordinate k at the upper bound when
// bit k-1 of q-1 is set).  vertex_coord has leading dimension
// vertex_capacity.  The ranges are taken on the threads of ctx's call.
void box_corners(fit_context& ctx, int d, int n, int nq, mat1<const double> x, mat1<double> vertex_coord);

// How the root cell is cut: its observations are positions first..last of
// the permutation; a cell of at most leaf_size observations, or whose
// diameter over the leading distance_dims predictors (the cut ones) is at
// most diameter_floor, stays a leaf.
struct split_request {
  int first = 1;
  int last = 0;
  int leaf_size = 0;
  double diameter_floor = 0.0;
  int distance_dims = 0;
};

// Cuts the root cell of `tree` breadth-first until every cell is a leaf, at
// the median of the cell's widest cut predictor; observations tied with the
// median, or a median on a bound of the cell, are cut by value (the lower
// child takes the observations below the cut and one at it).  A cell also
// stays a leaf when no value cuts it strictly inside its bounds into two
// nonempty children, or when the tables lack room for two more cells and
// nq / 2 more vertices.  Reads d, nq, the capacities and x (n x d); rewrites
// the permutation (the observations of every leaf end up contiguous), the
// cell tables (split_dim, split_value, lower_child, upper_child, cell_vertex)
// and the vertex coordinates and origins, and counts vertex_count (nq on
// entry: the box corners) and cell_count (1 on entry: the root, with its
// corners in cell_vertex(., 1)).  The cells are cut on the threads of ctx's
// call (a cell of its split_cut_observations or more by all of them at
// once, in the first rounds); the reports go to its log.
void split_cells(fit_context& ctx, const engine_views& tree, mat1<const double> x, const split_request& request,
                 int& vertex_count, int& cell_count);

// The range of each of the leading dims predictors over the observations of a
// cell, positions first..last of the permutation: spread(k) = largest -
// smallest x(permutation(s), k) over s = first..last, k = 1..dims.
void cell_spread(int first, int last, int dims, mat1<const double> x, vec1<const int> permutation,
                 vec1<double> spread);

// The cut x_k = t of a cell.
struct cell_cut {
  int cell = 0;
  int k = 0;
  double t = 0.0;
};

// Creates (or finds among the vertices that existed before) the vertices of
// the cut of `cut.cell` in `tree` (recorded as the origin of new vertices),
// and fills the corner lists (cell_vertex) of its two children,
// lower_child(cell) and upper_child(cell), from the parent's 2^d corners.
// vertex_count (in/out): vertices in use; tree.vertex_coord has
// tree.vertex_capacity rows.  A tree.vertex_origin whose first entry is
// below 0 (or an empty one) switches the recording of origins off.  Never
// writes a vertex past the vertex capacity: such a vertex is reported (code
// 180, to `log`) and the children keep the parent's corners in its place.
// Returns 0, or the number of vertices that did not fit.
int split_cell_vertices(diagnostics& log, const engine_views& tree, const cell_cut& cut, int& vertex_count);

}  // namespace quarvel
