// Construction of the k-d tree and its shared vertices.
//
// The bounding box of the predictors is cut at medians, breadth-first, until
// every cell holds at most leaf_size observations (or cannot be cut); the
// corners of all cells form a set of shared vertices, numbered in creation
// order.  The vertex fits that follow the build are localfit/tree_fit.h.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

// Puts a box around the data: vertex_coord(1, k) and vertex_coord(nq, k) are
// the extremes of predictor k widened by a margin of 0.5 %, and corners
// 2..nq-1 combine them.  vertex_coord has leading dimension vertex_capacity.
int box_corners(int d, int n, int nq, mat1<const double> x, mat1<double> vertex_coord);

// Cuts the root cell (positions first..last of permutation) breadth-first.
int split_cells(int first, int last, int d, int n, int& vertex_count, int& cell_count, int cell_capacity, int nq,
                mat1<const double> x, vec1<int> permutation, vec1<int> split_dim, vec1<double> split_value,
                vec1<int> lower_child, vec1<int> upper_child, mat1<int> cell_vertex, mat1<double> vertex_coord,
                vec1<int> vertex_origin, int vertex_capacity, int leaf_size, double diameter_floor,
                int distance_dims);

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
