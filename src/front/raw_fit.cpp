#include "front/raw_fit.h"

#include <cstring>
#include <vector>

#include "engine/interpolate.h"
#include "engine/workspace.h"
#include "localfit/statistics.h"
#include "localfit/tree_fit.h"
#include "localfit/vertex_fit.h"

namespace quarvel {

const char* const key_interpolate_none = "interpolate/none";
const char* const key_interpolate_exact = "interpolate/exact";
const char* const key_interpolate_1approx = "interpolate/1.approx";
const char* const key_interpolate_2approx = "interpolate/2.approx";
const char* const key_direct_none = "direct/none";
const char* const key_direct_exact = "direct/exact";
const char* const key_direct_approximate = "direct/approximate";

namespace {

double sum_in_order(const double* v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i];
  return s;
}

}  // namespace

int raw_fit(const double* y, const double* x, const double* prior_weights, const double* combined_weights, int d,
            int n, double span, int degree, int nonparametric_count, const int* term_degree, int dropped_square_count,
            double span_cell, const char* method_key, double* fitted, saved_tree& tree, double* operator_diagonal,
            double& trace, double& first_delta, double& second_delta, int keep_operator) {
  // Step 1.
  trace = 0.0;
  // Step 2.
  engine_workspace(d, n, span, degree, nonparametric_count, vec1<const int>(term_degree, d), dropped_square_count,
                   keep_operator);
  engine_release_guard release;
  vec1<int> iv = ivec_view();
  vec1<double> rv = rvec_view();
  // Step 3.
  rv(rslot::leaf_fraction) = span_cell;

  const index_t un = n;
  mat1<const double> xm(x, n, d);
  vec1<const double> yv(y, un);
  vec1<const double> prior(prior_weights, un);
  vec1<const double> combined(combined_weights, un);
  vec1<double> fit(fitted, un);
  vec1<double> diagonal(operator_diagonal, un);
  auto is = [method_key](const char* key) { return std::strcmp(method_key, key) == 0; };

  // Step 4: the sequence of the key.
  if (is(key_interpolate_none)) {
    // A nearly full table (4 or 5) still leaves a complete, usable tree, so
    // the pass evaluates and saves it before it passes the status on.
    const int build_status = build_and_fit(xm, yv, combined, diagonal, 0, iv, rv);
    const int eval_status = evaluate_surface(iv, rv, n, xm, fit);
    if (eval_status != 0) return eval_status;
    save_tree(tree);
    return build_status;
  }
  if (is(key_direct_none)) {
    direct_fit(xm, yv, combined, iv, rv, n, xm, vec1<double>(), 0, fit);
  } else if (is(key_interpolate_1approx)) {
    build_and_fit(xm, yv, prior, diagonal, 1, iv, rv);
    evaluate_surface(iv, rv, n, xm, fit);
    const int pseudoinverse_count = iv(islot::pseudoinverse_count);
    trace = sum_in_order(operator_diagonal, n);
    approximate_deltas(trace, n, d, stat_term_count(), pseudoinverse_count, first_delta, second_delta);
    save_tree(tree);
  } else if (is(key_interpolate_2approx)) {
    build_and_fit(xm, yv, combined, diagonal, 0, iv, rv);
    evaluate_surface(iv, rv, n, xm, fit);
    const int pseudoinverse_count = iv(islot::pseudoinverse_count);
    approximate_trace(stat_term_count(), d, span, trace);
    approximate_deltas(trace, n, d, stat_term_count(), pseudoinverse_count, first_delta, second_delta);
    save_tree(tree);
  } else if (is(key_direct_approximate)) {
    direct_fit(xm, yv, prior, iv, rv, n, xm, diagonal, 1, fit);
    const int pseudoinverse_count = iv(islot::pseudoinverse_count);
    trace = sum_in_order(operator_diagonal, n);
    approximate_deltas(trace, n, d, stat_term_count(), pseudoinverse_count, first_delta, second_delta);
  } else if (is(key_interpolate_exact)) {
    std::vector<double> l_store(static_cast<std::size_t>(un * un), 0.0);
    std::vector<double> work_store(static_cast<std::size_t>(un * un), 0.0);
    mat1<double> L(l_store.data(), n, n);
    mat1<double> M(work_store.data(), n, n);
    build_and_fit(xm, yv, prior, diagonal, 1, iv, rv);
    operator_rows(iv, rv, n, xm, L);
    exact_statistics(n, L, M, trace, first_delta, second_delta);
    evaluate_surface(iv, rv, n, xm, fit);
    save_tree(tree);
  } else if (is(key_direct_exact)) {
    std::vector<double> l_store(static_cast<std::size_t>(un * un), 0.0);
    std::vector<double> work_store(static_cast<std::size_t>(un * un), 0.0);
    mat1<double> L(l_store.data(), n, n);
    mat1<double> M(work_store.data(), n, n);
    direct_fit(xm, yv, prior, iv, rv, n, xm, L.flat(), 2, fit);
    exact_statistics(n, L, M, trace, first_delta, second_delta);
    for (int i = 1; i <= n; ++i) diagonal(i) = L(i, i);
  }
  // Step 5: the guard frees the engine vectors.
  return 0;
}

}  // namespace quarvel
