#include "front/predict.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/blocks.h"
#include "engine/interpolate.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/pass_model.h"
#include "front/predict_internal.h"
#include "front/raw_fit.h"
#include "localfit/operator_maps.h"
#include "localfit/operator_products.h"
#include "localfit/tree_fit.h"
#include "localfit/vertex_fit.h"

namespace quarvel {

namespace {

// Reorders rows begin..end-1 of the columns of a predictor-major matrix of
// `rows` rows: column k of `ordered` is column order[k] of `source`.
void order_columns(const double* source, std::size_t rows, std::size_t begin, std::size_t end,
                   const std::vector<int>& order, double* ordered) {
  for (std::size_t k = 0; k < order.size(); ++k) {
    const double* from = source + static_cast<std::size_t>(order[k]) * rows;
    std::copy(from + begin, from + end, ordered + k * rows + begin);
  }
}

}  // namespace

zeroed_array<double> scaled_ordered_predictors(fit_context& ctx, const fit_record& record,
                                               const std::vector<int>& order) {
  const fit_inputs& in = record.inputs;
  const std::size_t un = static_cast<std::size_t>(in.observation_count);
  const int p = in.predictor_count;
  zeroed_array<double> x(un * static_cast<std::size_t>(p), zeroed_array<double>::whole);
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
    for (int k = 0; k < p; ++k) {
      const std::size_t j = static_cast<std::size_t>(order[static_cast<std::size_t>(k)]);
      const double scale = record.outputs.predictor_scales[j];
      const double* from = in.predictors.data() + j * un;
      double* to = x.data() + static_cast<std::size_t>(k) * un;
      for (std::size_t i = begin; i < end; ++i) to[i] = from[i] / scale;
    }
  });
  return x;
}

void predict_interpolated(fit_context& ctx, const saved_tree& tree, int m, const double* points, double* values) {
  if (restore_tree(ctx, tree) != 0) {
    for (int q = 0; q < m; ++q) values[q] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const int d = tree.tree_sizes[0];
  evaluate_surface(ctx, m, mat1<const double>(points, m, d), vec1<double>(values, m));
  ctx.vectors.release();
}

void interpolated_variances(fit_context& ctx, const fit_record& record, const engine_model& model,
                            const double* prior_weights, int m, const double* points, double* variances) {
  const int n = model.n, p = model.d;
  // A record that kept no maps (or holds none yet) gets them for this call
  // (or for good) from its data.
  std::shared_ptr<operator_store> store = record.outputs.operators;
  if (!store) store = std::make_shared<operator_store>();
  // The fit's predictors, scaled and ordered, made only when the maps or
  // the factor are to be formed.
  zeroed_array<double> x;
  const auto predictors = [&]() -> const double* {
    if (x.size() == 0) x = scaled_ordered_predictors(ctx, record, order_predictors(record.model, p).order);
    return x.data();
  };
  std::shared_ptr<const operator_maps> maps;
  {
    const std::lock_guard<std::mutex> hold(store->lock);
    if (!store->maps) {
      fit_method method = fit_method::interpolate_none;
      choose_method_key(record.control.surface, record.control.statistics, record.control.trace_mode, method);
      const int e = response_exponent(ctx, record.inputs.response.data(), static_cast<std::size_t>(n));
      std::vector<double> y(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::ldexp(record.inputs.response[i], -e);
      auto fresh = std::make_shared<operator_maps>();
      rebuild_pass_maps(ctx, record, model, {y.data(), predictors(), prior_weights, prior_weights}, method, *fresh);
      store->maps = std::move(fresh);
    }
    maps = store->maps;
  }
  const vec1<const double> prior(prior_weights, n);
  const mat1<const double> z(points, m, p);
  if (!factor_route(*maps)) {
    streamed_variances(ctx, *maps, {mat1<const double>(predictors(), n, p), prior}, m, z,
                       vec1<double>(variances, m));
    return;
  }
  std::shared_ptr<const variance_factor> factor;
  {
    const std::lock_guard<std::mutex> hold(store->lock);
    if (!store->factor)
      store->factor = std::make_shared<variance_factor>(
          form_variance_factor(ctx, *maps, {mat1<const double>(predictors(), n, p), prior}));
    factor = store->factor;
  }
  factor_variances(ctx, *maps, *factor, m, z, vec1<double>(variances, m));
}

void predict_direct(fit_context& ctx, const engine_model& model, const pass_data& data, int m, const double* points,
                    double* values, double* variances) {
  const int n = model.n, p = model.d;
  set_up_engine(ctx, model, 0);
  mat1<const double> xm(data.x, n, p);
  mat1<const double> zm(points, m, p);
  vec1<const double> yv(data.y, n);
  if (variances == nullptr) {
    direct_fit(ctx, xm, yv, vec1<const double>(data.combined_weights, n),
               {m, zm, vec1<double>(), 0, vec1<double>(values, m)});
  } else {
    direct_fit(ctx, xm, yv, vec1<const double>(data.prior_weights, n),
               {m, zm, vec1<double>(variances, m), 3, vec1<double>(values, m)});
    if (data.combined_weights != data.prior_weights)
      direct_fit(ctx, xm, yv, vec1<const double>(data.combined_weights, n),
                 {m, zm, vec1<double>(), 0, vec1<double>(values, m)});
  }
  ctx.vectors.release();
}

void predict_driver(fit_context& ctx, const fit_record& record, double* new_points, int m, int standard_errors_wanted,
                    double* values, double* standard_errors, bool local_fits) {
  const fit_inputs& in = record.inputs;
  const model_options& mo = record.model;
  const control_options& co = record.control;
  const fit_outputs& out = record.outputs;
  const int n = in.observation_count;
  const int p = in.predictor_count;
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t um = static_cast<std::size_t>(m > 0 ? m : 0);
  const bool direct = local_fits || co.surface == surface_kind::direct;
  // The fit's own predictors are needed only by the paths that fit again
  // (the interpolated surface's standard errors take them when they form
  // what the record's operator does not hold yet).
  const bool refits = direct;

  // Step 4: the order of the fit.
  const predictor_ordering ordering = order_predictors(mo, p);
  const std::vector<int>& predictor_order = ordering.order;
  // Step 2: the caller's new points are scaled in place, block by block, and
  // copied in the fit's order unless that is their own order (no parametric
  // predictor): then the scaled points themselves are evaluated.  Large
  // working arrays are mapped from the system (zeroed_array), not taken from
  // the C library's heap, which would keep them after the call.
  const bool reordered = !in_given_order(predictor_order);
  zeroed_array<double> ordered_points(reordered ? um * static_cast<std::size_t>(p) : 0, zeroed_array<double>::whole);
  for_blocks(ctx, um, [&](std::size_t begin, std::size_t end) {
    for (int j = 0; j < p; ++j) {
      const double scale = out.predictor_scales[static_cast<std::size_t>(j)];
      double* column = new_points + static_cast<std::size_t>(j) * um;
      for (std::size_t i = begin; i < end; ++i) column[i] /= scale;
    }
    if (reordered) order_columns(new_points, um, begin, end, predictor_order, ordered_points.data());
  });
  const double* points = reordered ? ordered_points.data() : new_points;
  // Steps 1 and 3: the fit's predictors, scaled and ordered in one copy.
  const zeroed_array<double> x =
      refits ? scaled_ordered_predictors(ctx, record, predictor_order) : zeroed_array<double>();
  // The combined weights of the direct fits are those of the fit's last
  // pass, which the record holds already multiplied by the prior weights: they
  // are read as they stand (a second multiplication would weight by the
  // square of the prior weights, and change the record for the next
  // prediction).

  // Responses of extreme magnitude were fitted in units of a power of two
  // (the saved vertex values are in those units): the direct fits use the
  // same units, and the values go back to the responses' units at the end.
  const int y_exponent = response_exponent(ctx, in.response.data(), un);
  zeroed_array<double> scaled_response(y_exponent != 0 && refits ? un : 0, zeroed_array<double>::whole);
  for (std::size_t i = 0; i < scaled_response.size(); ++i) scaled_response[i] = std::ldexp(in.response[i], -y_exponent);
  const double* response = scaled_response.size() > 0 ? scaled_response.data() : in.response.data();

  // Prior weights far from 1 were fitted in units of a power of four: the
  // refits and the operator use the same units (the fit is the same, bit
  // for bit, where neither underflows), and so do the standard errors, with
  // the residual scale in units of 2^w_exponent.
  const int w_exponent =
      refits || standard_errors_wanted != 0 ? weight_exponent(ctx, in.prior_weights.data(), un) : 0;
  zeroed_array<double> scaled_weights(w_exponent != 0 ? 2 * un : 0, zeroed_array<double>::whole);
  for (std::size_t i = 0; i < (w_exponent != 0 ? un : 0); ++i) {
    scaled_weights[i] = std::ldexp(in.prior_weights[i], -2 * w_exponent);
    scaled_weights[un + i] = std::ldexp(out.robust_weights[i], -2 * w_exponent);
  }
  const double* prior = w_exponent != 0 ? scaled_weights.data() : in.prior_weights.data();
  const double* combined = w_exponent != 0 ? scaled_weights.data() + un : out.robust_weights.data();

  const engine_model model = engine_model_of(record, ordering);
  // The operator rows come from the prior weights; a gaussian fit's values
  // too, a robust fit's from the combined weights of its last pass.
  const bool gaussian = mo.family == family_kind::gaussian;
  const pass_data data = {response, x.data(), prior, gaussian && standard_errors_wanted != 0 ? prior : combined};
  // The variances over sigma^2 go into the standard errors' array.
  double* variances = standard_errors_wanted != 0 ? standard_errors : nullptr;
  if (direct) {
    // Step 6: direct local fits at the points.
    predict_direct(ctx, model, data, m, points, values, variances);
  } else {
    // Step 7: the saved tree at the points, and the variances from the
    // operator of the first pass's tree.
    predict_interpolated(ctx, record.tree, m, points, values);
    if (variances != nullptr) interpolated_variances(ctx, record, model, prior, m, points, variances);
  }
  if (y_exponent != 0)
    for (std::size_t q = 0; q < um; ++q) values[q] = to_response_units(values[q], y_exponent);
  // Step 8: standard errors: the value at q is sum_j L(q, j) y_j, and y_j
  // has variance sigma^2 / w_j under prior weight w_j, so its standard error
  // is s sqrt(sum_j L(q, j)^2 / w_j) (the weights in units of 4^w_exponent,
  // s in those of 2^w_exponent, so that neither 1 / w_j nor s overflows).
  if (variances != nullptr) {
    const double sigma = std::ldexp(out.residual_sd, -w_exponent);
    for (std::size_t q = 0; q < um; ++q) standard_errors[q] = std::sqrt(variances[q]) * sigma;
  }
}

namespace {

// predict and predict_local: the prediction by the record's surface, or by
// local fits at the points.
void predict_by(fit_context& ctx, double* new_points, int m, const fit_record& record, prediction_record& prediction,
                int standard_errors_wanted, bool local_fits) {
  const std::size_t um = static_cast<std::size_t>(m > 0 ? m : 0);
  // Step 1: zero outputs (fresh pages, first written by the threads that
  // compute the values).  Standard errors only when asked for: an m-long
  // array nobody reads is not allocated.
  prediction.values = large_vector<double>(um);
  prediction.standard_errors = large_vector<double>(standard_errors_wanted != 0 ? um : 0);
  // Step 2: the residual scale and the look-up degrees of freedom of the fit.
  prediction.residual_sd = record.outputs.residual_sd;
  prediction.lookup_df = lookup_df(record.outputs);
  // Step 3: the values (and standard errors).
  return predict_driver(ctx, record, new_points, m, standard_errors_wanted, prediction.values.data(),
                        prediction.standard_errors.data(), local_fits);
}

}  // namespace

void predict(fit_context& ctx, double* new_points, int m, const fit_record& record, prediction_record& prediction,
             int standard_errors_wanted) {
  return predict_by(ctx, new_points, m, record, prediction, standard_errors_wanted, false);
}

void predict_local(fit_context& ctx, double* new_points, int m, const fit_record& record,
                   prediction_record& prediction, int standard_errors_wanted) {
  return predict_by(ctx, new_points, m, record, prediction, standard_errors_wanted, true);
}

void prediction_release(prediction_record& prediction) {
  large_vector<double>().swap(prediction.values);
  large_vector<double>().swap(prediction.standard_errors);
}

}  // namespace quarvel
