// Fits at every vertex of the k-d tree, used by the tree build.
#pragma once

#include "engine/workspace.h"
#include "linalg/index1.h"
#include "localfit/local_fit.h"
#include "localfit/operator_maps.h"

namespace quarvel {

// The local model of the fits in a pair of engine vectors (counts,
// neighbourhood, kernel, degree and term degrees from their slots) over the
// data x (n x d), y and weights (n), its polynomial settled to the one the
// data determine (settle_polynomial).
local_model local_model_of(vec1<const int> iv, vec1<const double> rv, mat1<const double> x, vec1<const double> y,
                           vec1<const double> weights);

// The term count of the model's polynomial when its degree is not that of
// the engine vectors iv (the data determine only a lower one:
// settle_polynomial); term_count is left alone otherwise.
void settle_term_count(const local_model& model, vec1<const int> iv, int& term_count);

// What the vertex fits produce besides the vertex values.
//   diagonal_request != 0: operator_diagonal(1..n) receives L(p, p) at every
//     data point, accumulated through the leaf in which the surface is
//     evaluated at the point, so that it sums to the trace.
//   keep_operator != 0: the views' operator_index (vertex_capacity x k) and
//     operator_value ((d + 1) x vertex_capacity x k, flat) receive, per
//     vertex, the neighbours and the weights of their responses in the value
//     and slopes.
//   maps (not null): receive the solution map of every vertex fit
//     (localfit/operator_maps.h).
struct vertex_fit_request {
  int diagonal_request = 0;
  vec1<double> operator_diagonal;
  int keep_operator = 0;
  operator_maps* maps = nullptr;
};

// The weights of every response of the last local fit's neighbourhood
// (work.count rows, term_count terms, factors in scratch and work) in its
// coefficients 0..d, one singular direction at a time through the orthogonal
// factor: index = work.neighbour_order(1..count), value (d + 1) per row (a
// coefficient past the design 0).  Overwrites work.weighted_response.
wide_kept_neighbourhood neighbourhood_weights(int d, int term_count, fit_scratch& scratch, const local_work& work);

// Fits the local polynomial of `model` at each vertex i = 1..e.nv of the
// built tree in the views `e` and stores the value and the d slopes in
// e.vertex_value(0..d, i).  The local fits use the views' scratch
// sub-arrays (neighbour_order, distance, weighted_response, design,
// neighbour_weight) and start from the leaf order e.permutation of the build;
// e.vertex_diag carries one response's influence through the interpolation
// for the diagonal and is left zero.  term_count (rewritten by degree-2 fits)
// and the account are running, in/out.  The fits run on the threads of
// ctx's call and report to its log; wide kept neighbourhoods go beside its
// engine vectors.
// Codes: 104 (term_count > k - 1), 105 (term_count > 15), 194, 196.  When the
// local fits cannot run within their arrays (term_count > k or > 15) no fit
// is made and every output is set to NaN (operator_index to 0).
void fit_vertices(fit_context& ctx, const engine_views& e, const local_model& model,
                  const vertex_fit_request& request, int& term_count, fit_account account);

}  // namespace quarvel
