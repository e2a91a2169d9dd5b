// Fits at the vertices of the k-d tree and at arbitrary points, and the rows
// of the operator (hat) matrix derived from the factorisations they leave.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

class fit_context;

// The points of direct local fits and what they produce: the m points z
// (m x d, ld m) and their values (m).  operator_mode 0: operator_output
// untouched; 1: operator_output(q) = L(q, q) (m entries, the points being the
// data points); 2: operator_output is the m x n operator matrix, leading
// dimension m; 3: operator_output(q) = sum_j L(q, j)^2 / w_j over the
// observations of positive weight w_j (the weights of the fits): the
// variance of the value at q over sigma^2, for m entries.
struct direct_request {
  int m = 0;
  mat1<const double> z;
  vec1<double> operator_output;
  int operator_mode = 0;
  vec1<double> values;
};

// Direct local fits of the data x (n x d), y, weights (n) in ctx's engine
// vectors at the points of `request`, on the threads of its call.  Returns
// 0.
int direct_fit(fit_context& ctx, mat1<const double> x, vec1<const double> y, vec1<const double> weights,
               const direct_request& request);

// The operator matrix (m x n, ld m) of the interpolated surface of ctx's
// engine vectors at the points z, from the kept per-vertex operator.
void operator_rows(fit_context& ctx, int m, mat1<const double> z, mat1<double> operator_matrix);

// Recomputes every vertex value and slope of ctx's engine vectors for the
// responses y from the kept operator.
void refit_vertex_values(fit_context& ctx, vec1<const double> y);

}  // namespace quarvel
