// Predictions from a model at new points, with optional standard errors, and
// pointwise intervals from them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api/model.h"
#include "engine/parallel.h"
#include "front/predict.h"
#include "inference/distributions.h"

namespace quarvel::api {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Standard errors need an m x n operator matrix; points are predicted in
// groups whose matrix stays within this many doubles.  Each point's value and
// error depend on that point alone, bitwise (each local fit lists its
// neighbourhood from its own point), so the grouping changes no result.
constexpr std::size_t operator_budget = std::size_t(1) << 25;

}  // namespace

int predict_points(const quarvel_model& model, std::int64_t m, const double* new_points, double* values,
                   double* se) {
  const fit_record& r = model.record;
  const std::size_t up = static_cast<std::size_t>(r.inputs.predictor_count);
  const std::size_t um = static_cast<std::size_t>(m);
  const std::size_t un = static_cast<std::size_t>(r.inputs.observation_count);
  const std::vector<double>& scales = r.outputs.predictor_scales;
  // The points the surface is evaluated at: every coordinate finite and,
  // unless extrapolation is on, the scaled point inside the box.
  std::vector<std::size_t> inside;
  inside.reserve(um);
  for (std::size_t i = 0; i < um; ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < up && ok; ++j) {
      const double z = new_points[j * um + i];
      const double scaled = z / scales[j];
      ok = std::isfinite(z) && (model.options.extrapolate != 0 || (scaled >= model.box[j] && scaled <= model.box[up + j]));
    }
    if (ok) inside.push_back(i);
  }
  std::vector<double> out_values(um, nan), out_se(se != nullptr ? um : 0, nan);
  const std::size_t count = inside.size();
  std::size_t group = count;
  if (se != nullptr && un > 0) group = std::max<std::size_t>(1, std::min(count, operator_budget / un));
  std::vector<double> points;
  // The model's thread setting, read once, holds for every group of the
  // call: the scope opened here takes precedence over the record's own.
  const call_scope settings(model.threads.load(std::memory_order_relaxed), r.control.independent_fits != 0);
  for (std::size_t start = 0; start < count; start += group) {
    const std::size_t g = std::min(group, count - start);
    // A private copy of the group's points: prediction scales it in place.
    points.assign(g * up, 0.0);
    for (std::size_t j = 0; j < up; ++j)
      for (std::size_t k = 0; k < g; ++k) points[j * g + k] = new_points[j * um + inside[start + k]];
    if (!model.holds_data) {
      // The surface alone: a model assembled from parts gives no standard
      // errors (refused before).
      std::vector<double> group_values(g);
      predict_without_data(model, static_cast<int>(g), points.data(), group_values.data());
      for (std::size_t k = 0; k < g; ++k) out_values[inside[start + k]] = group_values[k];
      continue;
    }
    prediction_record prediction;
    predict(points.data(), static_cast<int>(g), r, prediction, se != nullptr ? 1 : 0);
    for (std::size_t k = 0; k < g; ++k) {
      out_values[inside[start + k]] = prediction.values[k];
      if (se != nullptr) out_se[inside[start + k]] = prediction.standard_errors[k];
    }
  }
  std::copy(out_values.begin(), out_values.end(), values);
  if (se != nullptr) std::copy(out_se.begin(), out_se.end(), se);
  return QUARVEL_OK;
}

}  // namespace quarvel::api

using quarvel::api::fail;
using quarvel::api::guarded;

extern "C" QUARVEL_MODEL_API int quarvel_predict(const quarvel_model* model, int64_t m, const double* new_points,
                                                 double* values, double* se) {
  return guarded([&]() -> int {
    if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
    if (m < 0 || m > INT_MAX)
      return fail(QUARVEL_BAD_POINT_COUNT, "m = %lld is not in 0..%d", (long long)m, INT_MAX);
    if (m > 0 && new_points == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "new_points is null");
    if (m > 0 && values == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "values is null");
    if (se != nullptr && !quarvel::api::has_statistics(*model))
      return fail(QUARVEL_NOT_COMPUTED, "standard errors need statistics: the model was fitted with statistics \"none\"");
    if (se != nullptr && !model->holds_data)
      return fail(QUARVEL_NOT_COMPUTED, "standard errors need the operator's factor, which the parts of this model, "
                  "assembled from a fit over data held in parts, do not give");
    if (m == 0) return QUARVEL_OK;
    return quarvel::api::predict_points(*model, m, new_points, values, se);
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_set_threads(quarvel_model* model, int threads) {
  return guarded([&]() -> int {
    if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
    if (threads < 0) return fail(QUARVEL_BAD_OPTION, "threads %d is negative", threads);
    model->threads.store(threads, std::memory_order_relaxed);
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_intervals(const quarvel_model* model, int64_t m, const double* values,
                                                   const double* se, double coverage, int kind, double* lower,
                                                   double* upper) {
  return guarded([&]() -> int {
    if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
    if (m > 0 && values == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "values is null");
    if (m > 0 && se == nullptr)
      return fail(QUARVEL_NULL_ARGUMENT, "se is null: intervals need the standard errors of quarvel_predict");
    if (m > 0 && lower == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "lower is null");
    if (m > 0 && upper == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "upper is null");
    if (m < 0) return fail(QUARVEL_BAD_POINT_COUNT, "m = %lld is negative", (long long)m);
    if (!(coverage > 0 && coverage < 1))
      return fail(QUARVEL_BAD_ARGUMENT, "coverage %s is not in (0, 1)", quarvel::api::show(coverage).c_str());
    if (kind != QUARVEL_INTERVAL_CONFIDENCE && kind != QUARVEL_INTERVAL_PREDICTION)
      return fail(QUARVEL_BAD_ARGUMENT, "interval kind %d is not QUARVEL_INTERVAL_CONFIDENCE (0) or "
                  "QUARVEL_INTERVAL_PREDICTION (1)", kind);
    if (!quarvel::api::has_statistics(*model))
      return fail(QUARVEL_NOT_COMPUTED, "intervals need statistics: the model was fitted with statistics \"none\"");
    const quarvel::fit_outputs& out = model->record.outputs;
    // Without a residual scale there are no degrees of freedom to look up.
    const double df = out.first_delta * out.first_delta / out.second_delta;
    const double t = std::isnan(out.residual_sd) || !(df > 0)
                         ? quarvel::api::nan
                         : quarvel::t_quantile(1.0 - (1.0 - coverage) / 2.0, df);
    const double s = out.residual_sd;
    for (int64_t i = 0; i < m; ++i) {
      const double width =
          kind == QUARVEL_INTERVAL_CONFIDENCE ? t * se[i] : t * std::sqrt(s * s + se[i] * se[i]);
      lower[i] = values[i] - width;
      upper[i] = values[i] + width;
    }
    return QUARVEL_OK;
  });
}
