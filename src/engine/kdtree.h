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

// Puts a box around the data: vertex_coord(1, k) and vertex_coord(nq, k) are
// the extremes of predictor k widened by a margin of 0.5 %, and corners
// 2..nq-1 combine them.  vertex_coord has leading dimension vertex_capacity.
int box_corners(int d, int n, int nq, mat1<const double> x, mat1<double> vertex_coord);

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

// Cuts the root cell of `tree` breadth-first, at the median of the predictor
// of largest spread, while the cell and vertex tables have room.  Reads d,
// nq, the capacities and x (n x d); rewrites the permutation, the cell tables
// (split_dim, split_value, lower_child, upper_child, cell_vertex), the vertex
// coordinates and origins, and the running vertex_count and cell_count
// (1 on entry: the root, with its corners in cell_vertex(., 1)).  Returns 0.
int split_cells(const engine_views& tree, mat1<const double> x, const split_request& request, int& vertex_count,
                int& cell_count);

// spread(k) = largest - smallest x(permutation(s), k) over s = first..last,
// for k = 1..dims.
int cell_spread(int first, int last, int dims, mat1<const double> x, vec1<const int> permutation, int n,
                vec1<double> spread);

// Creates (or finds among the vertices that existed before) the vertices of
// the cut x_k = t of `cell`, and fills the corner lists of its two children.
// below = 2^(k-1), above = 2^(d-k).  vertex_origin(1) < 0 switches the
// recording of origins off (a one-element array is then enough).  Never
// writes a vertex past vertex_capacity: such a vertex is reported (code 180)
// and the children keep the parent's corners in its place.  Returns 0, or the
// number of vertices that did not fit.
int split_cell_vertices(int cell, int& vertex_count, mat1<double> vertex_coord, vec1<int> vertex_origin,
                        int vertex_capacity, int d, int k, double t, int below, int above,
                        vec1<const int> parent_corners, vec1<int> lower_corners, vec1<int> upper_corners);

}  // namespace quarvel
