#include "front/raw_fit.h"

#include <stdexcept>
#include <vector>

#include "engine/context.h"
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

// One pass as the engine sees it: the context whose engine vectors are set
// up for it, the data x (n x d), y, prior and combined weights (n) as
// 1-based views, and its outputs: fitted values and the operator diagonal
// (n), and the trace, the deltas and the tree in `result`.
struct pass_views {
  fit_context& ctx;
  int n;
  int d;
  double span;
  mat1<const double> x;
  vec1<const double> y;
  vec1<const double> prior;
  vec1<const double> combined;
  vec1<double> fitted;
  vec1<double> diagonal;
  pass_result& result;
};

// Builds the pass's tree and fits it with `weights` (the diagonal and the
// maps as build_and_fit takes them).  A table that came within one cut of
// its capacity still leaves a complete, usable tree: the pass goes on with
// it, whatever build_and_fit says of its tables.
void build_pass_tree(const pass_views& v, vec1<const double> weights, int diagonal_request, operator_maps* maps) {
  static_cast<void>(build_and_fit(v.ctx, v.x, v.y, weights, v.diagonal, diagonal_request, maps));
}

// The surface of the tree just built, at the pass's observations.  The
// front end fits at most max_predictors predictors, so the build always
// leaves a tree: a surface refused for want of one is a fault of the
// library.
void evaluate_pass_surface(const pass_views& v) {
  if (evaluate_surface(v.ctx, v.n, v.x, v.fitted) != 0)
    throw std::logic_error("a pass's tree was not built");
}

// The trace and deltas of `method`, which approximates them, into `result`.
void approximate_statistics_of(const pass_views& v, fit_method method) {
  const approximation_inputs in = {method,
                                   v.n,
                                   v.d,
                                   v.span,
                                   v.ctx.vectors.stat_term_count,
                                   v.ctx.vectors.iv()(islot::pseudoinverse_count),
                                   v.result.operator_diagonal,
                                   v.result.diagonal_sum_order};
  approximate_statistics(v.ctx.log, in, v.result.trace, v.result.first_delta, v.result.second_delta);
}

// The tree fitted with the combined weights, evaluated at the data and
// saved.
void interpolate_none(const pass_views& v) {
  build_pass_tree(v, v.combined, 0, v.result.maps);
  evaluate_pass_surface(v);
  save_tree(v.ctx.vectors, *v.result.tree);
}

// Direct fits at the data with the combined weights.
void direct_none(const pass_views& v) {
  direct_fit(v.ctx, v.x, v.y, v.combined, {v.n, v.x, vec1<double>(), 0, v.fitted});
}

// The tree fitted with the prior weights, with the operator diagonal whose
// sum is the trace; the deltas approximated from it.
void interpolate_1approx(const pass_views& v) {
  build_pass_tree(v, v.prior, 1, v.result.maps);
  evaluate_pass_surface(v);
  approximate_statistics_of(v, fit_method::interpolate_1approx);
  save_tree(v.ctx.vectors, *v.result.tree);
}

// The tree fitted with the combined weights; the trace approximated from
// the term count, the dimension and the span, and the deltas from it.
void interpolate_2approx(const pass_views& v) {
  build_pass_tree(v, v.combined, 0, v.result.maps);
  evaluate_pass_surface(v);
  approximate_statistics_of(v, fit_method::interpolate_2approx);
  save_tree(v.ctx.vectors, *v.result.tree);
}

// Direct fits at the data with the prior weights, with the operator
// diagonal whose sum is the trace; the deltas approximated from it.
void direct_approximate(const pass_views& v) {
  direct_fit(v.ctx, v.x, v.y, v.prior, {v.n, v.x, v.diagonal, 1, v.fitted});
  approximate_statistics_of(v, fit_method::direct_approximate);
}

// The tree fitted with the prior weights, with the solution maps of its
// vertex fits; the exact statistics and the operator diagonal from the maps
// (the operator's low rank).
void interpolate_exact(const pass_views& v) {
  operator_maps own;
  operator_maps& maps = v.result.maps != nullptr ? *v.result.maps : own;
  build_pass_tree(v, v.prior, 0, &maps);
  interpolated_statistics(v.ctx, maps, {v.x, v.prior}, v.diagonal, v.result.trace, v.result.first_delta,
                          v.result.second_delta);
  evaluate_pass_surface(v);
  save_tree(v.ctx.vectors, *v.result.tree);
}

// Direct fits at the data with the prior weights and their n x n operator
// matrix; the exact statistics and the diagonal from it.
void direct_exact(const pass_views& v) {
  check_dense_operator(v.n, "direct");
  std::vector<double> store(static_cast<std::size_t>(static_cast<index_t>(v.n) * v.n), 0.0);
  mat1<double> L(store.data(), v.n, v.n);
  direct_fit(v.ctx, v.x, v.y, v.prior, {v.n, v.x, L.flat(), 2, v.fitted});
  for (int i = 1; i <= v.n; ++i) v.diagonal(i) = L(i, i);
  dense_statistics(v.ctx, v.n, L, v.result.trace, v.result.first_delta, v.result.second_delta);
}

}  // namespace

void approximate_statistics(diagnostics& log, const approximation_inputs& in, double& trace, double& first_delta,
                            double& second_delta) {
  if (in.method == fit_method::interpolate_2approx)
    approximate_trace(in.tau, in.d, in.span, trace);
  else
    trace = sum_in_order(in.diagonal, in.n, in.sum_order);
  approximate_deltas(log, trace, in.n, in.d, in.tau, in.pseudoinverse_count, first_delta, second_delta);
}

namespace {

// The sequence of `method` over the pass v.
void run_method(const pass_views& v, fit_method method) {
  switch (method) {
    case fit_method::interpolate_none: return interpolate_none(v);
    case fit_method::direct_none: return direct_none(v);
    case fit_method::interpolate_1approx: return interpolate_1approx(v);
    case fit_method::interpolate_2approx: return interpolate_2approx(v);
    case fit_method::direct_approximate: return direct_approximate(v);
    case fit_method::interpolate_exact: return interpolate_exact(v);
    case fit_method::direct_exact: return direct_exact(v);
  }
}

}  // namespace

void raw_fit(fit_context& ctx, const engine_model& model, const pass_data& data, fit_method method,
             pass_result& result) {
  const int n = model.n;
  // Step 1: no trace before the statistics.
  result.trace = 0.0;
  // Steps 2 and 3: the engine vectors, with the per-vertex operator for the
  // exact statistics of the interpolated surface.
  set_up_engine(ctx, model, 0);
  const index_t un = n;
  const pass_views v = {ctx,
                        n,
                        model.d,
                        model.span,
                        mat1<const double>(data.x, n, model.d),
                        vec1<const double>(data.y, un),
                        vec1<const double>(data.prior_weights, un),
                        vec1<const double>(data.combined_weights, un),
                        vec1<double>(result.fitted, un),
                        vec1<double>(result.operator_diagonal, un),
                        result};

  // Step 4: the sequence of the method; step 5: the engine vectors go with
  // the pass (an exception leaves them to the context).
  run_method(v, method);
  ctx.vectors.release();
}

}  // namespace quarvel

namespace quarvel {

void rebuild_maps(fit_context& ctx, const engine_model& model, const pass_data& data, fit_method method,
                  operator_maps& maps) {
  const int n = model.n;
  set_up_engine(ctx, model, 0);
  // The pass summed the diagonal while it fitted (which keeps its vertex
  // fits whole and on one thread) under an exact trace with approximate
  // deltas; the other methods fitted without it.
  const int diagonal_request = method == fit_method::interpolate_1approx ? 1 : 0;
  std::vector<double> diagonal(diagonal_request != 0 ? static_cast<std::size_t>(n) : 0);
  // Its weights were the prior weights (the combined weights of a first
  // pass are the prior weights times 1).
  build_and_fit(ctx, mat1<const double>(data.x, n, model.d), vec1<const double>(data.y, n),
                vec1<const double>(data.prior_weights, n), vec1<double>(diagonal.data(), diagonal_request != 0 ? n : 0),
                diagonal_request, &maps);
  ctx.vectors.release();
}

}  // namespace quarvel
