// Evaluation of the interpolated surface: descend to the leaf that holds the
// point and blend the values and slopes at its corners with cubic Hermite
// polynomials, one predictor at a time; for two predictors refine the result
// with the vertices that neighbouring leaves place on the leaf's edges.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

constexpr int max_descent_path = 19;

// Evaluates the tree of the current engine vectors at the m points z (m x d,
// leading dimension m) into values(1..m).  Returns 0; 6 when the vectors hold
// a direct fit (no tree), 7 when they hold no tree; then nothing is evaluated.
int evaluate_surface(vec1<int> iv, vec1<double> rv, int m, mat1<const double> z, vec1<double> values);

// values(i) = interpolate_at(z(i, 1..d)) for i = 1..m.  n and cell_count are
// not used.  Returns 0.
int evaluate_points(int n, int d, int nq, int vertex_capacity, int cell_count, int cell_capacity,
                    vec1<const int> split_dim, mat1<const int> cell_vertex, vec1<const int> upper_child,
                    vec1<const int> lower_child, mat1<const double> vertex_coord, mat01<const double> vertex_value,
                    vec1<const double> split_value, int m, mat1<const double> z, vec1<double> values);

// The cell in which interpolate_at evaluates z: the leaf reached from the
// root by going to the upper child wherever z(k) >= the split value (a point
// on a cut goes to the upper side), or the inner cell where a descent of
// max_descent_path cells stops.  Reports nothing.
int evaluation_cell(vec1<const double> z, vec1<const int> split_dim, vec1<const double> split_value,
                    vec1<const int> lower_child, vec1<const int> upper_child);

// The surface at z (d coordinates).  vertex_value may be any array of the
// shape (d + 1) x vertex_capacity (row 0 values, rows 1..d slopes).
// cell_capacity and vertex_capacity (the leading dimension vertex_coord
// carries) are not used.  Reports 122 for each predictor in which z lies
// outside its leaf by more than 0.1 % of the leaf's width (the cubic is
// extended there).  The descent enters at most max_descent_path cells: a
// deeper tree reports 181 once and is evaluated in the inner cell reached;
// the neighbour searches for d = 2 obey the same depth limit.  A d outside
// 1..8, or nq other than 2^d, gives NaN.
double interpolate_at(vec1<const double> z, int d, int cell_capacity, int nq, vec1<const int> split_dim,
                      vec1<const double> split_value, vec1<const int> lower_child, vec1<const int> upper_child,
                      mat1<const int> cell_vertex, mat1<const double> vertex_coord, int vertex_capacity,
                      mat01<const double> vertex_value);

}  // namespace quarvel
