// Fits at every vertex of the k-d tree, used by the tree build.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

// Fits the local polynomial at each vertex i = 1..vertex_count of
// vertex_coord (vertex_capacity x d) and stores the value and the d slopes in
// vertex_value(0..d, i) ((d + 1) x vertex_capacity).
//   x (n x d), y (n), weights (n): the data; k the neighbourhood size.
//   permutation (n): leaf order of the observations, as left by the build.
//   neighbour_order (n): work, the selection order of the local fits.
//   term_count: the term_count slot (rewritten by degree-2 fits).
//   distance (n), weighted_response (k), design (k x terms), neighbour_weight
//     (k): the local-fit scratch sub-arrays.
//   diagonal_request != 0: operator_diagonal(1..n) receives L(p, p) at every
//     data point, accumulated through the leaf in which the surface is
//     evaluated at the point, so that it sums to the trace; vertex_diag ((d + 1) x vertex_capacity) is the scratch array
//     that carries one response's influence through the interpolation and is
//     left zero.
//   cell_count .. vertex_origin: the tree, as the leaf search and the
//     interpolation read it.
//   min_reciprocal_condition, pseudoinverse_count: running, in/out.
//   keep_operator != 0: operator_index (vertex_capacity x k) and
//     operator_value ((d + 1) x vertex_capacity x k, flat) receive, per vertex,
//     the neighbours and the weights of their responses in the value and slopes.
// Codes: 104 (term_count > k - 1), 105 (term_count > 15), 194, 196.  When the
// local fits cannot run within their arrays (term_count > k or > 15) no fit
// is made and every output is set to NaN (operator_index to 0).  Returns 0.
int fit_vertices(mat1<const double> vertex_coord, int vertex_capacity, int vertex_count, int n, int d, int k,
                 double span, mat1<const double> x, vec1<const int> permutation, vec1<int> neighbour_order,
                 vec1<const double> y, vec1<const double> weights, double diagonal_request, int kernel, int& term_count,
                 vec1<double> distance, vec1<double> weighted_response, vec1<double> design, int slope_count,
                 vec1<double> neighbour_weight, vec1<double> operator_diagonal, mat01<double> vertex_diag,
                 int cell_count, int corner_count, vec1<const int> split_dim, vec1<const double> split_value,
                 vec1<const int> lower_child, vec1<const int> upper_child, mat1<const int> cell_vertex,
                 vec1<const int> vertex_origin, double& min_reciprocal_condition, int& pseudoinverse_count,
                 int distance_dims, int fit_degree, vec1<const int> term_degree, mat1<int> operator_index,
                 vec1<double> operator_value, int keep_operator, mat01<double> vertex_value);

}  // namespace quarvel
