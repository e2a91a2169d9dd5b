#include "front/predict.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/interpolate.h"
#include "engine/kdtree.h"
#include "engine/machine.h"
#include "engine/parallel.h"
#include "engine/rebuild.h"
#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/predict_internal.h"
#include "front/raw_fit.h"
#include "localfit/vertex_fit.h"

namespace quarvel {

namespace {

// Whether the sizes of a saved tree describe a tree its arrays can hold, so
// that the rebuild stays within the vectors it lays out.
bool saved_tree_consistent(const saved_tree& tree) {
  if (tree.tree_sizes.size() < 7) return false;
  const long long d = tree.tree_sizes[0], nq = tree.tree_sizes[2], nc = tree.tree_sizes[3],
                  nv = tree.tree_sizes[4], ilen = tree.tree_sizes[5], rlen = tree.tree_sizes[6];
  if (d < 1 || d > max_predictors || nq != (1LL << d) || nc < 1 || nv < nq) return false;
  if (ilen < header_slots + nc + nq * nc + 2 * nc) return false;
  if (rlen < header_slots + nv * d + (d + 1) * nv + nc) return false;
  if (static_cast<long long>(tree.cut_dimensions.size()) < nc ||
      static_cast<long long>(tree.cut_values.size()) < nc ||
      static_cast<long long>(tree.bounding_box.size()) < 2 * d ||
      static_cast<long long>(tree.vertex_values.size()) < (d + 1) * nv)
    return false;
  for (long long c = 0; c < nc; ++c) {
    const int k = tree.cut_dimensions[static_cast<std::size_t>(c)];
    if (k < 0 || k > d) return false;
  }
  return true;
}

// Reorders the columns of a predictor-major matrix of `rows` rows:
// column k of `ordered` is column order[k] of `source`.
void order_columns(const double* source, std::size_t rows, const std::vector<int>& order, double* ordered) {
  for (std::size_t k = 0; k < order.size(); ++k) {
    const double* from = source + static_cast<std::size_t>(order[k]) * rows;
    std::copy(from, from + rows, ordered + k * rows);
  }
}

}  // namespace

int restore_tree(const saved_tree& tree) {
  if (!saved_tree_consistent(tree)) {
    report_error(193);
    return 193;
  }
  // Step 1.
  const int d = tree.tree_sizes[0], nq = tree.tree_sizes[2], nc = tree.tree_sizes[3], nv = tree.tree_sizes[4];
  // Step 2.
  zeroed_array<std::int32_t> iv_store(static_cast<std::size_t>(tree.tree_sizes[5]));
  zeroed_array<double> rv_store(static_cast<std::size_t>(tree.tree_sizes[6]));
  engine_ivec().swap(iv_store);
  engine_rvec().swap(rv_store);
  ivec_length() = tree.tree_sizes[5];
  rvec_length() = tree.tree_sizes[6];
  vec1<int> iv = ivec_view();
  vec1<double> rv = rvec_view();
  // Step 3.
  iv(islot::dimension) = d;
  iv(islot::point_count) = tree.tree_sizes[1];
  iv(islot::corner_count) = nq;
  iv(islot::vertex_capacity) = nv;
  iv(islot::vertex_count) = nv;
  iv(islot::cell_capacity) = nc;
  iv(islot::cell_count) = nc;
  // Steps 4 and 5.
  iv(islot::split_dim_at) = header_slots + 1;
  iv(islot::cell_vertex_at) = iv(islot::split_dim_at) + nc;
  iv(islot::upper_child_at) = iv(islot::cell_vertex_at) + nq * nc;
  iv(islot::lower_child_at) = iv(islot::upper_child_at) + nc;
  iv(islot::vertex_coord_at) = header_slots + 1;
  iv(islot::vertex_value_at) = iv(islot::vertex_coord_at) + nv * d;
  iv(islot::split_value_at) = iv(islot::vertex_value_at) + (d + 1) * nv;
  // Step 6.
  iv(islot::engine_state) = state_tree_built;
  engine_views e = make_engine_views(iv, rv);
  // Step 7.
  for (int k = 1; k <= d; ++k) {
    e.vertex_coord(1, k) = tree.bounding_box[static_cast<std::size_t>(k - 1)];
    e.vertex_coord(nq, k) = tree.bounding_box[static_cast<std::size_t>(d + k - 1)];
  }
  // Step 8.
  for (int c = 1; c <= nc; ++c) {
    e.split_value(c) = tree.cut_values[static_cast<std::size_t>(c - 1)];
    e.split_dim(c) = tree.cut_dimensions[static_cast<std::size_t>(c - 1)];
  }
  // Step 9.
  vec1<double> values = e.vertex_value.flat();
  for (index_t i = 1; i <= static_cast<index_t>(d + 1) * nv; ++i)
    values(i) = tree.vertex_values[static_cast<std::size_t>(i - 1)];
  // Step 10.
  rebuild_tree(d, nq, nc, nc, nv, nv, e.vertex_coord, e.split_dim, e.split_value, e.cell_vertex, e.upper_child,
               e.lower_child);
  return 0;
}

int predict_interpolated(const saved_tree& tree, int m, const double* points, double* values) {
  engine_release_guard release;
  if (restore_tree(tree) != 0) {
    for (int q = 0; q < m; ++q) values[q] = std::numeric_limits<double>::quiet_NaN();
    return 0;
  }
  const int d = tree.tree_sizes[0];
  evaluate_surface(ivec_view(), rvec_view(), m, mat1<const double>(points, m, d), vec1<double>(values, m));
  return 0;
}

int predict_interpolated_errors(const double* y, const double* x, const double* points, const double* prior_weights,
                                double span, int degree, int nonparametric_count, const int* term_degree,
                                int dropped_square_count, double span_cell, int p, int n, int m,
                                double* operator_matrix) {
  engine_workspace(p, n, span, degree, nonparametric_count, vec1<const int>(term_degree, p), dropped_square_count, 1);
  engine_release_guard release;
  vec1<int> iv = ivec_view();
  vec1<double> rv = rvec_view();
  rv(rslot::leaf_fraction) = span_cell;
  build_and_fit(mat1<const double>(x, n, p), vec1<const double>(y, n), vec1<const double>(prior_weights, n),
                vec1<double>(), 0, iv, rv);
  operator_rows(iv, rv, m, mat1<const double>(points, m, p), mat1<double>(operator_matrix, m, n));
  return 0;
}

int predict_direct(const double* y, const double* x, const double* points, const double* combined_weights,
                   double span, int degree, int nonparametric_count, const int* term_degree,
                   int dropped_square_count, int p, int n, int m, double* values) {
  engine_workspace(p, n, span, degree, nonparametric_count, vec1<const int>(term_degree, p), dropped_square_count, 0);
  engine_release_guard release;
  direct_fit(mat1<const double>(x, n, p), vec1<const double>(y, n), vec1<const double>(combined_weights, n),
             ivec_view(), rvec_view(), m, mat1<const double>(points, m, p), vec1<double>(), 0,
             vec1<double>(values, m));
  return 0;
}

int predict_direct_with_errors(const double* y, const double* x, const double* points, const double* prior_weights,
                               const double* combined_weights, int gaussian, double span, int degree,
                               int nonparametric_count, const int* term_degree, int dropped_square_count, int p,
                               int n, int m, double* values, double* operator_matrix) {
  engine_workspace(p, n, span, degree, nonparametric_count, vec1<const int>(term_degree, p), dropped_square_count, 0);
  engine_release_guard release;
  mat1<const double> xm(x, n, p);
  mat1<const double> zm(points, m, p);
  vec1<const double> yv(y, n);
  direct_fit(xm, yv, vec1<const double>(prior_weights, n), ivec_view(), rvec_view(), m, zm,
             vec1<double>(operator_matrix, static_cast<index_t>(m) * n), 2, vec1<double>(values, m));
  if (gaussian == 0)
    direct_fit(xm, yv, vec1<const double>(combined_weights, n), ivec_view(), rvec_view(), m, zm, vec1<double>(), 0,
               vec1<double>(values, m));
  return 0;
}

int predict_driver(const fit_record& record, double* new_points, int m, int standard_errors_wanted, double* values,
                   double* standard_errors) {
  const fit_inputs& in = record.inputs;
  const model_options& mo = record.model;
  const control_options& co = record.control;
  const fit_outputs& out = record.outputs;
  const int n = in.observation_count;
  const int p = in.predictor_count;
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t um = static_cast<std::size_t>(m > 0 ? m : 0);
  const bool direct = std::strcmp(co.surface, "direct") == 0;
  // The fit's own predictors are needed only by the paths that fit again.
  const bool refits = direct || standard_errors_wanted != 0;

  // Step 2: the caller's new points are scaled in place.
  for (int j = 0; j < p; ++j) {
    const double scale = out.predictor_scales[static_cast<std::size_t>(j)];
    for (std::size_t i = 0; i < um; ++i) new_points[static_cast<std::size_t>(j) * um + i] /= scale;
  }
  // Step 4: the order of the fit.
  const predictor_ordering ordering = order_predictors(mo, p);
  const std::vector<int>& predictor_order = ordering.order;
  const std::vector<int>& term_degree = ordering.term_degree;
  const int dropped_square_count = ordering.dropped_square_count;
  const int nonparametric_count = ordering.nonparametric_count;
  // Large working arrays are mapped from the system (zeroed_array), not taken
  // from the C library's heap, which would keep them after the call.
  zeroed_array<double> points(um * static_cast<std::size_t>(p));
  order_columns(new_points, um, predictor_order, points.data());
  // Steps 1 and 3: the fit's predictors, scaled and ordered in one copy:
  // column k is predictor order[k] divided by its scale.
  zeroed_array<double> x;
  if (refits) {
    x = zeroed_array<double>(un * static_cast<std::size_t>(p));
    for (int k = 0; k < p; ++k) {
      const std::size_t j = static_cast<std::size_t>(predictor_order[static_cast<std::size_t>(k)]);
      const double scale = out.predictor_scales[j];
      const double* from = in.predictors.data() + j * un;
      double* to = x.data() + static_cast<std::size_t>(k) * un;
      for (std::size_t i = 0; i < un; ++i) to[i] = from[i] / scale;
    }
  }
  // The combined weights of the direct fits are those of the fit's last
  // pass, which the record holds already multiplied by the prior weights: they
  // are read as they stand (a second multiplication would weight by the
  // square of the prior weights, and change the record for the next
  // prediction).

  zeroed_array<double> operator_matrix(standard_errors_wanted != 0 ? um * un : 0);
  if (direct) {
    // Step 6.
    if (standard_errors_wanted != 0)
      predict_direct_with_errors(in.response.data(), x.data(), points.data(), in.prior_weights.data(),
                                 out.robust_weights.data(), std::strcmp(mo.family, "gaussian") == 0 ? 1 : 0, mo.span,
                                 mo.degree, nonparametric_count, term_degree.data(), dropped_square_count, p, n, m,
                                 values, operator_matrix.data());
    else
      predict_direct(in.response.data(), x.data(), points.data(), out.robust_weights.data(), mo.span, mo.degree,
                     nonparametric_count, term_degree.data(), dropped_square_count, p, n, m, values);
  } else {
    // Step 7.
    predict_interpolated(record.tree, m, points.data(), values);
    if (standard_errors_wanted != 0)
      predict_interpolated_errors(in.response.data(), x.data(), points.data(), in.prior_weights.data(), mo.span,
                                  mo.degree, nonparametric_count, term_degree.data(), dropped_square_count,
                                  mo.span * co.cell, p, n, m, operator_matrix.data());
  }
  // Step 8: standard errors from the operator rows.
  if (standard_errors_wanted != 0) {
    for (std::size_t q = 0; q < um; ++q) {
      double sum = 0.0;
      for (std::size_t j = 0; j < un; ++j) {
        const double entry = operator_matrix[j * um + q];
        // An observation of weight 0 has no influence; its entry is 0 and
        // adds nothing (rather than 0 / 0).
        if (entry == 0.0) continue;
        const double scaled_entry = entry / in.prior_weights[j];
        sum += scaled_entry * scaled_entry;
      }
      standard_errors[q] = std::sqrt(sum) * out.residual_sd;
    }
  }
  return 0;
}

int predict(double* new_points, int m, const fit_record& record, prediction_record& prediction,
            int standard_errors_wanted) {
  const std::size_t um = static_cast<std::size_t>(m > 0 ? m : 0);
  // Step 1.
  prediction.values.assign(um, 0.0);
  prediction.standard_errors.assign(um, 0.0);
  // Step 2.
  prediction.residual_sd = record.outputs.residual_sd;
  prediction.lookup_df = record.outputs.first_delta * record.outputs.first_delta / record.outputs.second_delta;
  // Step 3.
  const thread_scope threads(record.control.threads);
  return predict_driver(record, new_points, m, standard_errors_wanted, prediction.values.data(),
                        prediction.standard_errors.data());
}

int prediction_release(prediction_record& prediction) {
  large_vector<double>().swap(prediction.values);
  large_vector<double>().swap(prediction.standard_errors);
  return 0;
}

}  // namespace quarvel
