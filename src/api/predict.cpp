// Predictions from a model at new points, with optional standard errors, and
// pointwise intervals from them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api/model.h"
#include "engine/blocks.h"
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

// Copies the m values, and the standard errors unless se is null, to the
// caller's arrays, in blocks on the call's threads (one section, set up
// before the first write: the caller's arrays are written only when
// nothing can fail any more).
void copy_out(const double* values, const double* errors, std::size_t m, double* to_values, double* se) {
  for_blocks(m, [&](std::size_t begin, std::size_t end) {
    std::copy(values + begin, values + end, to_values + begin);
    if (se != nullptr) std::copy(errors + begin, errors + end, se + begin);
  });
}

int predict_points(const quarvel_model& model, std::int64_t m, const double* new_points, int layout, double* values,
                   double* se) {
  const fit_record& r = model.record;
  const std::size_t up = static_cast<std::size_t>(r.inputs.predictor_count);
  const std::size_t um = static_cast<std::size_t>(m);
  const std::size_t un = static_cast<std::size_t>(r.inputs.observation_count);
  const std::vector<double>& scales = r.outputs.predictor_scales;
  const bool by_rows = layout == QUARVEL_LAYOUT_OBSERVATION_MAJOR;
  // The model's thread setting, read once, holds for the whole call: the
  // scope opened here takes precedence over the record's own.
  const call_scope settings(model.threads.load(std::memory_order_relaxed), r.control.independent_fits != 0);
  // The caller's points copied predictor-major (prediction scales its copy
  // in place), in blocks of points; and which of them the surface is
  // evaluated at: every coordinate finite and, unless extrapolation is on,
  // the scaled point inside the box.
  large_vector<double> points(um * up);
  std::vector<unsigned char> inside_flags(um);
  const int blocks = block_count(um);
  std::vector<std::size_t> block_inside(static_cast<std::size_t>(blocks) + 1, 0);
  for_blocks(um, blocks, [&](int block, std::size_t begin, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
      bool ok = true;
      for (std::size_t j = 0; j < up; ++j) {
        const double z = by_rows ? new_points[i * up + j] : new_points[j * um + i];
        points[j * um + i] = z;
        const double scaled = z / scales[j];
        ok = ok && std::isfinite(z) &&
             (model.options.extrapolate != 0 || (scaled >= model.box[j] && scaled <= model.box[up + j]));
      }
      inside_flags[i] = ok ? 1 : 0;
      count += ok ? 1 : 0;
    }
    block_inside[static_cast<std::size_t>(block) + 1] = count;
  });
  for (int b = 0; b < blocks; ++b) block_inside[static_cast<std::size_t>(b) + 1] += block_inside[static_cast<std::size_t>(b)];
  const std::size_t count = block_inside[static_cast<std::size_t>(blocks)];
  // The points inside, in order (all of them, as they are, when none lies
  // outside): inside[k] is the k-th of them.
  std::vector<std::size_t> inside;
  if (count < um) {
    inside.resize(count);
    large_vector<double> kept(count * up);
    for_blocks(um, blocks, [&](int block, std::size_t begin, std::size_t end) {
      std::size_t k = block_inside[static_cast<std::size_t>(block)];
      for (std::size_t i = begin; i < end; ++i) {
        if (inside_flags[i] == 0) continue;
        inside[k] = i;
        for (std::size_t j = 0; j < up; ++j) kept[j * count + k] = points[j * um + i];
        ++k;
      }
    });
    points = std::move(kept);
  }
  std::vector<unsigned char>().swap(inside_flags);
  std::size_t group = count;
  if (se != nullptr && un > 0) group = std::max<std::size_t>(1, std::min(count, operator_budget / un));
  if (count == um && group == count) {
    // Every point at once, in place: the values go straight to the caller.
    prediction_record prediction;
    predict(points.data(), static_cast<int>(um), r, prediction, se != nullptr ? 1 : 0);
    copy_out(prediction.values.data(), prediction.standard_errors.data(), um, values, se);
    return QUARVEL_OK;
  }
  large_vector<double> out_values(um), out_se(se != nullptr ? um : 0);
  for_blocks(um, [&](std::size_t begin, std::size_t end) {
    std::fill(out_values.begin() + static_cast<std::ptrdiff_t>(begin), out_values.begin() + static_cast<std::ptrdiff_t>(end), nan);
    if (se != nullptr)
      std::fill(out_se.begin() + static_cast<std::ptrdiff_t>(begin), out_se.begin() + static_cast<std::ptrdiff_t>(end), nan);
  });
  const auto at = [&](std::size_t k) { return inside.empty() ? k : inside[k]; };
  std::vector<double> group_points;
  for (std::size_t start = 0; start < count; start += group) {
    const std::size_t g = std::min(group, count - start);
    // A private copy of the group's points: prediction scales it in place.
    group_points.assign(g * up, 0.0);
    for (std::size_t j = 0; j < up; ++j)
      std::copy(points.begin() + static_cast<std::ptrdiff_t>(j * count + start),
                points.begin() + static_cast<std::ptrdiff_t>(j * count + start + g), group_points.begin() + static_cast<std::ptrdiff_t>(j * g));
    prediction_record prediction;
    predict(group_points.data(), static_cast<int>(g), r, prediction, se != nullptr ? 1 : 0);
    for (std::size_t k = 0; k < g; ++k) {
      out_values[at(start + k)] = prediction.values[k];
      if (se != nullptr) out_se[at(start + k)] = prediction.standard_errors[k];
    }
  }
  copy_out(out_values.data(), out_se.data(), um, values, se);
  return QUARVEL_OK;
}

}  // namespace quarvel::api

using quarvel::api::fail;
using quarvel::api::guarded;

namespace {

int predict_call(const quarvel_model* model, int64_t m, const double* new_points, int layout, double* values,
                 double* se) {
  return guarded([&]() -> int {
    if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
    if (layout != QUARVEL_LAYOUT_PREDICTOR_MAJOR && layout != QUARVEL_LAYOUT_OBSERVATION_MAJOR)
      return fail(QUARVEL_BAD_ARGUMENT, "layout %d is not QUARVEL_LAYOUT_PREDICTOR_MAJOR (0) or "
                  "QUARVEL_LAYOUT_OBSERVATION_MAJOR (1)", layout);
    if (m < 0 || m > INT_MAX)
      return fail(QUARVEL_BAD_POINT_COUNT, "m = %lld is not in 0..%d", (long long)m, INT_MAX);
    if (m > 0 && new_points == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "new_points is null");
    if (m > 0 && values == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "values is null");
    if (se != nullptr && !quarvel::api::has_statistics(*model))
      return fail(QUARVEL_NOT_COMPUTED, "standard errors need statistics: the model was fitted with statistics \"none\"");
    if (m == 0) return QUARVEL_OK;
    return quarvel::api::predict_points(*model, m, new_points, layout, values, se);
  });
}

}  // namespace

extern "C" QUARVEL_MODEL_API int quarvel_predict(const quarvel_model* model, int64_t m, const double* new_points,
                                                 double* values, double* se) {
  return predict_call(model, m, new_points, QUARVEL_LAYOUT_PREDICTOR_MAJOR, values, se);
}

extern "C" QUARVEL_MODEL_API int quarvel_predict_layout(const quarvel_model* model, int64_t m,
                                                        const double* new_points, int layout, double* values,
                                                        double* se) {
  return predict_call(model, m, new_points, layout, values, se);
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
