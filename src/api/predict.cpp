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

}  // namespace

// The values (and, with_se, the standard errors) at m points into
// out_values and out_se; progress (may be null) is called while the work
// runs, and `done` receives the pieces of work it counted.  Throws
// call_cancelled when the callback asks to stop.
void predict_points(const quarvel_model& model, std::int64_t m, const double* new_points, bool with_se,
                    std::vector<double>& out_values, std::vector<double>& out_se, quarvel_progress_fn progress,
                    void* user, double& done) {
  const fit_record& r = model.record;
  const std::size_t up = static_cast<std::size_t>(r.inputs.predictor_count);
  const std::size_t um = static_cast<std::size_t>(m);
  const std::vector<double>& scales = r.outputs.predictor_scales;
  // The points evaluated: every coordinate finite and, unless extrapolation
  // is on, the scaled point inside the box.  Outside the box the
  // interpolated surface has no vertices to blend: there the value is the
  // local fit at the point (as under the direct surface).
  const bool interpolated = std::strcmp(model.options.surface, "interpolate") == 0;
  std::vector<std::size_t> inside, outside;
  inside.reserve(um);
  for (std::size_t i = 0; i < um; ++i) {
    bool finite = true, in_box = true;
    for (std::size_t j = 0; j < up; ++j) {
      const double z = new_points[j * um + i];
      const double scaled = z / scales[j];
      finite = finite && std::isfinite(z);
      in_box = in_box && scaled >= model.box[j] && scaled <= model.box[up + j];
    }
    if (finite && in_box)
      inside.push_back(i);
    else if (finite && model.options.extrapolate != 0)
      (interpolated ? outside : inside).push_back(i);
  }
  out_values.assign(um, nan);
  out_se.assign(with_se ? um : 0, nan);
  // The model's thread setting, read once, holds for the whole call: the
  // scope opened here takes precedence over the record's own.
  const call_scope settings(model.threads.load(std::memory_order_relaxed), r.control.independent_fits != 0, progress,
                            user);
  // Each group from a private copy of its points (prediction scales them in
  // place).  Each point's value and error depend on that point alone,
  // bitwise.
  for (const std::vector<std::size_t>* group : {&inside, &outside}) {
    const std::size_t count = group->size();
    if (count == 0) continue;
    std::vector<double> points(count * up, 0.0);
    for (std::size_t j = 0; j < up; ++j)
      for (std::size_t k = 0; k < count; ++k) points[j * count + k] = new_points[j * um + (*group)[k]];
    prediction_record prediction;
    if (group == &inside)
      predict(points.data(), static_cast<int>(count), r, prediction, with_se ? 1 : 0);
    else
      predict_local(points.data(), static_cast<int>(count), r, prediction, with_se ? 1 : 0);
    for (std::size_t k = 0; k < count; ++k) {
      out_values[(*group)[k]] = prediction.values[k];
      if (with_se) out_se[(*group)[k]] = prediction.standard_errors[k];
    }
  }
  done = progress_done();
}

}  // namespace quarvel::api

using quarvel::api::fail;
using quarvel::api::guarded;

namespace {

// quarvel_predict and quarvel_predict_progress: the checks, then the
// prediction with the callback called as for a fit (before, while the work
// runs, after).
int predict_call(const quarvel_model* model, int64_t m, const double* new_points, double* values, double* se,
                 quarvel_progress_fn progress, void* user) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (m < 0 || m > INT_MAX) return fail(QUARVEL_BAD_POINT_COUNT, "m = %lld is not in 0..%d", (long long)m, INT_MAX);
  if (m > 0 && new_points == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "new_points is null");
  if (m > 0 && values == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "values is null");
  if (se != nullptr && !quarvel::api::has_statistics(*model))
    return fail(QUARVEL_NOT_COMPUTED, "standard errors need statistics: the model was fitted with statistics \"none\"");
  const auto cancelled = [] { return fail(QUARVEL_CANCELLED, "cancelled by the progress callback"); };
  if (progress != nullptr && progress(0, 1, user) != 0) return cancelled();
  double done = 0.0;
  std::vector<double> out_values, out_se;
  if (m > 0) {
    try {
      quarvel::api::predict_points(*model, m, new_points, se != nullptr, out_values, out_se, progress, user, done);
    } catch (const quarvel::call_cancelled&) {
      return cancelled();
    }
  }
  const double total = done > 1.0 ? done : 1.0;
  if (progress != nullptr && progress(total, total, user) != 0) return cancelled();
  std::copy(out_values.begin(), out_values.end(), values);
  if (se != nullptr) std::copy(out_se.begin(), out_se.end(), se);
  return QUARVEL_OK;
}

}  // namespace

extern "C" QUARVEL_MODEL_API int quarvel_predict(const quarvel_model* model, int64_t m, const double* new_points,
                                                 double* values, double* se) {
  return guarded([&] { return predict_call(model, m, new_points, values, se, nullptr, nullptr); });
}

extern "C" QUARVEL_MODEL_API int quarvel_predict_progress(const quarvel_model* model, int64_t m,
                                                          const double* new_points, double* values, double* se,
                                                          quarvel_progress_fn progress, void* progress_user) {
  return guarded([&] { return predict_call(model, m, new_points, values, se, progress, progress_user); });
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
