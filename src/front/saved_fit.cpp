#include "front/saved_fit.h"

#include <cstddef>

#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/pass_model.h"
#include "front/predict_internal.h"
#include "front/raw_fit.h"
#include "localfit/tree_fit.h"

namespace quarvel {

saved_tree tree_cells_of(fit_context& ctx, const fit_record& record) {
  const int n = record.inputs.observation_count, p = record.inputs.predictor_count;
  const predictor_ordering ordering = order_predictors(record.model, p);
  const engine_model model = engine_model_of(record, ordering);
  const zeroed_array<double> x = scaled_ordered_predictors(ctx, record, ordering.order);
  saved_tree tree = allocate_saved_tree(n, p);
  // Fresh engine vectors as a fit's pass lays them out; the cells depend on
  // the predictors alone (not on the weights of the pass).
  set_up_engine(ctx, model, 0);
  build_cells(ctx, mat1<const double>(x.data(), n, p), tree_leaf_size(ctx.vectors.iv(), ctx.vectors.rv()));
  save_tree(ctx.vectors, tree);
  ctx.vectors.release();
  return tree;
}

void surface_at_data(fit_context& ctx, const fit_record& record, double* values) {
  const int n = record.inputs.observation_count;
  const std::size_t un = static_cast<std::size_t>(n);
  const predictor_ordering ordering = order_predictors(record.model, record.inputs.predictor_count);
  const zeroed_array<double> x = scaled_ordered_predictors(ctx, record, ordering.order);
  predict_interpolated(ctx, record.tree, n, x.data(), values);
  const int y_exponent = response_exponent(ctx, record.inputs.response.data(), un);
  if (y_exponent != 0)
    for (std::size_t i = 0; i < un; ++i) values[i] = to_response_units(values[i], y_exponent);
}

bool approximated_statistics(fit_context& ctx, const fit_record& record, double& trace, double& first_delta,
                             double& second_delta) {
  fit_method method = fit_method::interpolate_none;
  if (choose_method_key(record.control.surface, record.control.statistics, record.control.trace_mode, method) != 0)
    return false;
  if (method != fit_method::interpolate_1approx && method != fit_method::interpolate_2approx &&
      method != fit_method::direct_approximate)
    return false;
  const int n = record.inputs.observation_count, p = record.inputs.predictor_count;
  const predictor_ordering ordering = order_predictors(record.model, p);
  const int tau = statistics_term_count(p, record.model.degree, ordering.dropped_square_count);
  const approximation_inputs in = {method, n, p, record.model.span, tau, 0, record.outputs.operator_diagonal.data()};
  approximate_statistics(ctx.log, in, trace, first_delta, second_delta);
  return true;
}

}  // namespace quarvel
