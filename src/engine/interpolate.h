// Evaluation of the interpolated surface: descend to the leaf that holds the
// point and blend the values and slopes at its corners with cubic Hermite
// polynomials, one predictor at a time; for two predictors refine the result
// with the vertices that neighbouring leaves place on the leaf's edges.
#pragma once

#include <vector>

#include "engine/workspace.h"
#include "linalg/index1.h"

namespace quarvel {

class diagnostics;
class fit_context;

constexpr int max_descent_path = 19;

// Statuses of evaluate_surface when the vectors hold no tree to evaluate.
constexpr int surface_of_direct_fit = 6;  // they hold a direct fit
constexpr int surface_without_tree = 7;   // they hold no fit with a tree

// Evaluates the tree of ctx's engine vectors at the m points z (m x d,
// leading dimension m) into values(1..m), on the threads of its call, the
// reports to its log.  Returns 0, or surface_of_direct_fit or
// surface_without_tree; then nothing is evaluated.
int evaluate_surface(fit_context& ctx, int m, mat1<const double> z, vec1<double> values);

// The tables of a built tree as the interpolation reads them: d predictors,
// nq = 2^d corners per cell, the cuts and child links of the cells, their
// corner lists (nq x cells) and the vertex coordinates (vertex_capacity x d).
struct tree_view {
  int d = 0;
  int nq = 0;
  vec1<const int> split_dim;
  vec1<const double> split_value;
  vec1<const int> lower_child;
  vec1<const int> upper_child;
  mat1<const int> cell_vertex;
  mat1<const double> vertex_coord;
};

// The tree tables of a pair of engine vectors.
tree_view tree_view_of(const engine_views& e);

// values(i) = interpolate_at(z(i, 1..d)) for i = 1..m, a point where the
// surface overflows getting the infinity it heads for; on the threads of
// ctx's call, the reports to its log.
void evaluate_points(fit_context& ctx, const tree_view& tree, mat01<const double> vertex_value, int m,
                     mat1<const double> z, vec1<double> values);

// The cell in which interpolate_at evaluates z: the leaf reached from the
// root by going to the upper child wherever z(k) >= the split value (a point
// on a cut goes to the upper side), or the inner cell where a descent of
// max_descent_path cells stops.  Reports nothing.
int evaluation_cell(vec1<const double> z, vec1<const int> split_dim, vec1<const double> split_value,
                    vec1<const int> lower_child, vec1<const int> upper_child);

// The surface of `tree` at z (d coordinates).  vertex_value may be any array
// of the shape (d + 1) x vertex_capacity (row 0 values, rows 1..d slopes).
// Reports (to `log`) 122 for each predictor in which z lies
// outside its leaf by more than 0.1 % of the leaf's width (the cubic is
// extended there).  The descent enters at most max_descent_path cells: a
// deeper tree reports 181 once and is evaluated in the inner cell reached;
// the neighbour searches for d = 2 obey the same depth limit.  A d outside
// 1..8, or nq other than 2^d, gives NaN.
double interpolate_at(diagnostics& log, vec1<const double> z, const tree_view& tree,
                      mat01<const double> vertex_value);

// One term of the surface at a point as a linear form in the vertex values:
// weight times row `row` (0 the value, k the slope along predictor k) of
// vertex `vertex`.
struct interpolation_term {
  int vertex = 0;
  int row = 0;
  double weight = 0.0;
};

// The weights interpolate_at applies to the vertex values at z: the same
// blend run over linear forms of the vertex rows instead of numbers, so that
// the sum of weight * vertex_value(row, vertex) over the terms is
// interpolate_at(z, tree, vertex_value) for every vertex-value array, up to
// rounding.  The terms go to terms[0..count-1] (a vertex row may appear in
// several; the vertices of neighbouring leaves on the edges of a
// two-predictor leaf are among them); terms is also the scratch of the
// blend, and its size is its room, not the count.  Reports nothing.
// Returns the count; 0 for a d outside 1..8 or nq other than 2^d.
int interpolation_terms(vec1<const double> z, const tree_view& tree, std::vector<interpolation_term>& terms);

}  // namespace quarvel
