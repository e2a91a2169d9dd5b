#include "front/raw_fit.h"

#include <vector>

#include "engine/interpolate.h"
#include "engine/workspace.h"
#include "localfit/operator_maps.h"
#include "localfit/operator_products.h"
#include "localfit/statistics.h"
#include "localfit/tree_fit.h"
#include "localfit/vertex_fit.h"

namespace quarvel {

const char* method_key(fit_method method) {
  switch (method) {
    case fit_method::interpolate_none: return "interpolate/none";
    case fit_method::interpolate_exact: return "interpolate/exact";
    case fit_method::interpolate_1approx: return "interpolate/1.approx";
    case fit_method::interpolate_2approx: return "interpolate/2.approx";
    case fit_method::direct_none: return "direct/none";
    case fit_method::direct_exact: return "direct/exact";
    case fit_method::direct_approximate: return "direct/approximate";
  }
  return "";
}

namespace {

double sum_in_order(const double* v, int n, const int* order) {
  double s = 0.0;
  if (order != nullptr) {
    for (int i = 0; i < n; ++i) s += v[order[i]];
  } else {
    for (int i = 0; i < n; ++i) s += v[i];
  }
  return s;
}

// One pass as the engine sees it: the engine vectors iv / rv set up for it,
// the data x (n x d), y, prior and combined weights (n) as 1-based views,
// and its outputs: fitted values and the operator diagonal (n), and the
// trace, the deltas and the tree in `result`.
struct pass_views {
  int n;
  int d;
  double span;
  vec1<int> iv;
  vec1<double> rv;
  mat1<const double> x;
  vec1<const double> y;
  vec1<const double> prior;
  vec1<const double> combined;
  vec1<double> fitted;
  vec1<double> diagonal;
  pass_result& result;
};

// The trace and deltas of `method`, which approximates them, into `result`.
void approximate_statistics_of(const pass_views& v, fit_method method) {
  approximate_statistics(method, v.n, v.d, v.span, stat_term_count(), v.iv(islot::pseudoinverse_count),
                         v.result.operator_diagonal, v.result.trace, v.result.first_delta, v.result.second_delta,
                         v.result.diagonal_sum_order);
}

// The tree fitted with the combined weights, evaluated at the data and
// saved.  A nearly full table (tree_fit.h) still leaves a complete, usable
// tree, so the pass evaluates and saves it before it passes the status on.
int interpolate_none(const pass_views& v) {
  const int build_status = build_and_fit(v.x, v.y, v.combined, v.diagonal, 0, v.iv, v.rv, v.result.maps);
  const int eval_status = evaluate_surface(v.iv, v.rv, v.n, v.x, v.fitted);
  if (eval_status != 0) return eval_status;
  save_tree(*v.result.tree);
  return build_status;
}

// Direct fits at the data with the combined weights.
int direct_none(const pass_views& v) {
  direct_fit(v.x, v.y, v.combined, v.iv, v.rv, {v.n, v.x, vec1<double>(), 0, v.fitted});
  return 0;
}

// The tree fitted with the prior weights, with the operator diagonal whose
// sum is the trace; the deltas approximated from it.
int interpolate_1approx(const pass_views& v) {
  build_and_fit(v.x, v.y, v.prior, v.diagonal, 1, v.iv, v.rv, v.result.maps);
  evaluate_surface(v.iv, v.rv, v.n, v.x, v.fitted);
  approximate_statistics_of(v, fit_method::interpolate_1approx);
  save_tree(*v.result.tree);
  return 0;
}

// The tree fitted with the combined weights; the trace approximated from
// the term count, the dimension and the span, and the deltas from it.
int interpolate_2approx(const pass_views& v) {
  build_and_fit(v.x, v.y, v.combined, v.diagonal, 0, v.iv, v.rv, v.result.maps);
  evaluate_surface(v.iv, v.rv, v.n, v.x, v.fitted);
  approximate_statistics_of(v, fit_method::interpolate_2approx);
  save_tree(*v.result.tree);
  return 0;
}

// Direct fits at the data with the prior weights, with the operator
// diagonal whose sum is the trace; the deltas approximated from it.
int direct_approximate(const pass_views& v) {
  direct_fit(v.x, v.y, v.prior, v.iv, v.rv, {v.n, v.x, v.diagonal, 1, v.fitted});
  approximate_statistics_of(v, fit_method::direct_approximate);
  return 0;
}

// The tree fitted with the prior weights, with the solution maps of its
// vertex fits; the exact statistics and the operator diagonal from the maps
// (the operator's low rank).
int interpolate_exact(const pass_views& v) {
  operator_maps own;
  operator_maps& maps = v.result.maps != nullptr ? *v.result.maps : own;
  build_and_fit(v.x, v.y, v.prior, v.diagonal, 0, v.iv, v.rv, &maps);
  interpolated_statistics(maps, {v.x, v.prior}, v.diagonal, v.result.trace, v.result.first_delta,
                          v.result.second_delta);
  evaluate_surface(v.iv, v.rv, v.n, v.x, v.fitted);
  save_tree(*v.result.tree);
  return 0;
}

// Direct fits at the data with the prior weights and their n x n operator
// matrix; the exact statistics and the diagonal from it.
int direct_exact(const pass_views& v) {
  check_dense_operator(v.n, "direct");
  std::vector<double> store(static_cast<std::size_t>(static_cast<index_t>(v.n) * v.n), 0.0);
  mat1<double> L(store.data(), v.n, v.n);
  direct_fit(v.x, v.y, v.prior, v.iv, v.rv, {v.n, v.x, L.flat(), 2, v.fitted});
  for (int i = 1; i <= v.n; ++i) v.diagonal(i) = L(i, i);
  dense_statistics(v.n, L, v.result.trace, v.result.first_delta, v.result.second_delta);
  return 0;
}

}  // namespace

void approximate_statistics(fit_method method, int n, int d, double span, int tau, int pseudoinverse_count,
                            const double* diagonal, double& trace, double& first_delta, double& second_delta,
                            const int* sum_order) {
  if (method == fit_method::interpolate_2approx)
    approximate_trace(tau, d, span, trace);
  else
    trace = sum_in_order(diagonal, n, sum_order);
  approximate_deltas(trace, n, d, tau, pseudoinverse_count, first_delta, second_delta);
}

int raw_fit(const engine_model& model, const pass_data& data, fit_method method, pass_result& result) {
  const int n = model.n;
  // Step 1: no trace before the statistics.
  result.trace = 0.0;
  // Steps 2 and 3: the engine vectors, with the per-vertex operator for the
  // exact statistics of the interpolated surface.
  set_up_engine(model, 0);
  engine_release_guard release;
  const index_t un = n;
  const pass_views v = {n,
                        model.d,
                        model.span,
                        ivec_view(),
                        rvec_view(),
                        mat1<const double>(data.x, n, model.d),
                        vec1<const double>(data.y, un),
                        vec1<const double>(data.prior_weights, un),
                        vec1<const double>(data.combined_weights, un),
                        vec1<double>(result.fitted, un),
                        vec1<double>(result.operator_diagonal, un),
                        result};

  // Step 4: the sequence of the method; step 5: the guard frees the engine
  // vectors.
  switch (method) {
    case fit_method::interpolate_none: return interpolate_none(v);
    case fit_method::direct_none: return direct_none(v);
    case fit_method::interpolate_1approx: return interpolate_1approx(v);
    case fit_method::interpolate_2approx: return interpolate_2approx(v);
    case fit_method::direct_approximate: return direct_approximate(v);
    case fit_method::interpolate_exact: return interpolate_exact(v);
    case fit_method::direct_exact: return direct_exact(v);
  }
  return 0;
}

}  // namespace quarvel

namespace quarvel {

void rebuild_maps(const engine_model& model, const pass_data& data, fit_method method, operator_maps& maps) {
  const int n = model.n;
  set_up_engine(model, 0);
  engine_release_guard release;
  // The pass summed the diagonal while it fitted (which keeps its vertex
  // fits whole and on one thread) under an exact trace with approximate
  // deltas; the other methods fitted without it.
  const int diagonal_request = method == fit_method::interpolate_1approx ? 1 : 0;
  std::vector<double> diagonal(diagonal_request != 0 ? static_cast<std::size_t>(n) : 0);
  // Its weights were the prior weights (the combined weights of a first
  // pass are the prior weights times 1).
  build_and_fit(mat1<const double>(data.x, n, model.d), vec1<const double>(data.y, n),
                vec1<const double>(data.prior_weights, n), vec1<double>(diagonal.data(), diagonal_request != 0 ? n : 0),
                diagonal_request, ivec_view(), rvec_view(), &maps);
}

}  // namespace quarvel
