#include "front/saved_maps.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/saved_tree.h"
#include "engine/workspace.h"
#include "engine/parallel.h"
#include "front/fit_driver.h"
#include "front/pass_model.h"
#include "front/predict_internal.h"
#include "front/raw_fit.h"
#include "localfit/vertex_fit_internal.h"

namespace quarvel {

namespace {

// The prior weights in the units the fit took them (weight_exponent).
std::vector<double> fitted_weights(fit_context& ctx, const fit_record& record) {
  const std::size_t n = record.inputs.prior_weights.size();
  const int e = weight_exponent(ctx, record.inputs.prior_weights.data(), n);
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = std::ldexp(record.inputs.prior_weights[i], -2 * e);
  return w;
}

}  // namespace

void start_saved_maps(fit_context& ctx, const fit_record& record, operator_maps& maps) {
  const int p = record.inputs.predictor_count;
  const predictor_ordering ordering = order_predictors(record.model, p);
  const engine_model model = engine_model_of(record, ordering);
  // The local model of the fits as the engine vectors of a fit set it up
  // over the data (which settle the polynomial they determine).
  const int n = record.inputs.observation_count;
  const zeroed_array<double> x = scaled_ordered_predictors(ctx, record, ordering.order);
  const std::vector<double> w = fitted_weights(ctx, record);
  local_model local;
  std::array<int, max_predictors> term_degree{};
  int term_count = 0;
  {
    set_up_engine(ctx, model, 0);
    const vec1<int> iv = ctx.vectors.iv();
    local = local_model_of(iv, ctx.vectors.rv(), mat1<const double>(x.data(), n, p),
                           vec1<const double>(record.inputs.response.data(), n), vec1<const double>(w.data(), n));
    for (int j = 1; j <= p && j <= max_predictors; ++j) term_degree[static_cast<std::size_t>(j - 1)] = local.term_degree(j);
    local.term_degree = vec1<const int>(term_degree.data(), p);
    term_count = iv(islot::term_count);
    settle_term_count(local, iv, term_count);
  }
  restore_tree(ctx, record.tree);
  start_operator_maps(maps, make_engine_views(ctx.vectors.iv(), ctx.vectors.rv()), local, term_count);
  ctx.vectors.release();
}

void maps_from_data(fit_context& ctx, const fit_record& record, operator_maps& maps) {
  const int n = record.inputs.observation_count, p = record.inputs.predictor_count;
  const predictor_ordering ordering = order_predictors(record.model, p);
  const engine_model model = engine_model_of(record, ordering);
  const zeroed_array<double> x = scaled_ordered_predictors(ctx, record, ordering.order);
  const int e = response_exponent(ctx, record.inputs.response.data(), static_cast<std::size_t>(n));
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::ldexp(record.inputs.response[i], -e);
  fit_method method = fit_method::interpolate_none;
  choose_method_key(record.control.surface, record.control.statistics, record.control.trace_mode, method);
  const std::vector<double> w = fitted_weights(ctx, record);
  const double* prior = w.data();
  rebuild_pass_maps(ctx, record, model, {y.data(), x.data(), prior, prior}, method, maps);
}

void values_of_maps(fit_context& ctx, const fit_record& record, const operator_maps& maps,
                    std::vector<double>& values, std::vector<double>& sizes) {
  const int n = record.inputs.observation_count, p = record.inputs.predictor_count;
  const std::size_t r = static_cast<std::size_t>(maps.rows());
  const predictor_ordering ordering = order_predictors(record.model, p);
  const zeroed_array<double> x = scaled_ordered_predictors(ctx, record, ordering.order);
  const int e = response_exponent(ctx, record.inputs.response.data(), static_cast<std::size_t>(n));
  values.assign(r, 0.0);
  sizes.assign(r, 0.0);
  constexpr int block = 256;
  std::vector<double> columns(r * block);
  column_scratch scratch;
  const mat1<const double> xm(x.data(), n, p);
  const std::vector<double> fitted = fitted_weights(ctx, record);
  const vec1<const double> w(fitted.data(), n);
  for (int first = 1; first <= n; first += block) {
    const int len = std::min(block, n - first + 1);
    operator_columns(maps, xm, w, first, len, columns.data(), scratch);
    for (int l = 0; l < len; ++l) {
      const double y = std::ldexp(record.inputs.response[static_cast<std::size_t>(first - 1 + l)], -e);
      const double* column = columns.data() + static_cast<std::size_t>(l) * r;
      for (std::size_t row = 0; row < r; ++row) {
        const double term = column[row] * y;
        values[row] += term;
        sizes[row] += std::fabs(term);
      }
    }
  }
}

}  // namespace quarvel
