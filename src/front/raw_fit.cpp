#include "front/raw_fit.h"

#include <vector>

#include "engine/interpolate.h"
#include "engine/workspace.h"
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

double sum_in_order(const double* v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i];
  return s;
}

}  // namespace

int raw_fit(const engine_model& model, const pass_data& data, fit_method method, pass_result& result) {
  const int d = model.d, n = model.n;
  // Step 1: no trace before the statistics.
  result.trace = 0.0;
  // Steps 2 and 3: the engine vectors, with the per-vertex operator for the
  // exact statistics of the interpolated surface.
  set_up_engine(model, method == fit_method::interpolate_exact ? 1 : 0);
  engine_release_guard release;
  vec1<int> iv = ivec_view();
  vec1<double> rv = rvec_view();

  const index_t un = n;
  mat1<const double> xm(data.x, n, d);
  vec1<const double> yv(data.y, un);
  vec1<const double> prior(data.prior_weights, un);
  vec1<const double> combined(data.combined_weights, un);
  vec1<double> fit(result.fitted, un);
  vec1<double> diagonal(result.operator_diagonal, un);
  double& trace = result.trace;
  double& first_delta = result.first_delta;
  double& second_delta = result.second_delta;

  // Step 4: the sequence of the method.
  switch (method) {
    case fit_method::interpolate_none: {
      // A nearly full table (tree_fit.h) still leaves a complete, usable tree, so
      // the pass evaluates and saves it before it passes the status on.
      const int build_status = build_and_fit(xm, yv, combined, diagonal, 0, iv, rv);
      const int eval_status = evaluate_surface(iv, rv, n, xm, fit);
      if (eval_status != 0) return eval_status;
      save_tree(*result.tree);
      return build_status;
    }
    case fit_method::direct_none:
      direct_fit(xm, yv, combined, iv, rv, {n, xm, vec1<double>(), 0, fit});
      break;
    case fit_method::interpolate_1approx: {
      build_and_fit(xm, yv, prior, diagonal, 1, iv, rv);
      evaluate_surface(iv, rv, n, xm, fit);
      const int pseudoinverse_count = iv(islot::pseudoinverse_count);
      trace = sum_in_order(result.operator_diagonal, n);
      approximate_deltas(trace, n, d, stat_term_count(), pseudoinverse_count, first_delta, second_delta);
      save_tree(*result.tree);
      break;
    }
    case fit_method::interpolate_2approx: {
      build_and_fit(xm, yv, combined, diagonal, 0, iv, rv);
      evaluate_surface(iv, rv, n, xm, fit);
      const int pseudoinverse_count = iv(islot::pseudoinverse_count);
      approximate_trace(stat_term_count(), d, model.span, trace);
      approximate_deltas(trace, n, d, stat_term_count(), pseudoinverse_count, first_delta, second_delta);
      save_tree(*result.tree);
      break;
    }
    case fit_method::direct_approximate: {
      direct_fit(xm, yv, prior, iv, rv, {n, xm, diagonal, 1, fit});
      const int pseudoinverse_count = iv(islot::pseudoinverse_count);
      trace = sum_in_order(result.operator_diagonal, n);
      approximate_deltas(trace, n, d, stat_term_count(), pseudoinverse_count, first_delta, second_delta);
      break;
    }
    case fit_method::interpolate_exact:
    case fit_method::direct_exact: {
      // The n x n operator matrix at the data, and the work matrix of the
      // exact statistics.
      std::vector<double> l_store(static_cast<std::size_t>(un * un), 0.0);
      std::vector<double> work_store(static_cast<std::size_t>(un * un), 0.0);
      mat1<double> L(l_store.data(), n, n);
      mat1<double> M(work_store.data(), n, n);
      if (method == fit_method::interpolate_exact) {
        build_and_fit(xm, yv, prior, diagonal, 1, iv, rv);
        operator_rows(iv, rv, n, xm, L);
        exact_statistics(n, L, M, trace, first_delta, second_delta);
        evaluate_surface(iv, rv, n, xm, fit);
        save_tree(*result.tree);
      } else {
        direct_fit(xm, yv, prior, iv, rv, {n, xm, L.flat(), 2, fit});
        exact_statistics(n, L, M, trace, first_delta, second_delta);
        for (int i = 1; i <= n; ++i) diagonal(i) = L(i, i);
      }
      break;
    }
  }
  // Step 5: the guard frees the engine vectors.
  return 0;
}

}  // namespace quarvel
