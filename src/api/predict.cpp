// Predictions from a model at new points, with optional standard errors, and
// pointwise intervals from them.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "api/model.h"
#include "engine/blocks.h"
#include "engine/parallel.h"
#include "front/predict.h"
#include "front/predict_internal.h"
#include "inference/summaries.h"
#include "localfit/operator_products.h"

namespace quarvel::api {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The points of a prediction: those the surface is evaluated at, and those
// outside the box that are evaluated by local fits (extrapolation under the
// interpolated surface), as indices into the caller's points (all_surface:
// every point is the surface's, and surface is left empty).  Every
// coordinate must be finite and, unless extrapolation is on, the scaled
// point inside the box; the others get NaN.
struct point_groups {
  std::size_t m = 0;
  bool all_surface = false;
  std::vector<int> surface, local;
  std::size_t surface_count() const { return all_surface ? m : surface.size(); }
  std::size_t point(bool of_surface, std::size_t k) const {
    return of_surface ? (all_surface ? k : static_cast<std::size_t>(surface[k])) : static_cast<std::size_t>(local[k]);
  }
};

// The m caller's points laid out as `layout` says: coordinate j of point i.
struct point_reader {
  const double* points;
  std::size_t m, p;
  bool by_rows;
  double operator()(std::size_t i, std::size_t j) const { return by_rows ? points[i * p + j] : points[j * m + i]; }
};

// The groups of the caller's points, found in blocks of points on the
// threads of ctx's call (each block's lists, then the lists in block order).
// A block whose points all lie in the box (the usual case) is found so by a
// first scan without lists, and stands for its run of indices.
point_groups group_points(fit_context& ctx, const quarvel_model& model, std::size_t um, const point_reader& at) {
  const fit_record& r = model.record;
  const std::size_t up = static_cast<std::size_t>(r.inputs.predictor_count);
  const std::vector<double>& scales = r.outputs.predictor_scales;
  // Outside the box the interpolated surface has no vertices to blend: there
  // the value is the local fit at the point (as under the direct surface).
  const bool interpolated = std::strcmp(model.options.surface, "interpolate") == 0;
  point_groups g;
  g.m = um;
  const int blocks = block_count(ctx, um);
  const std::size_t ublocks = static_cast<std::size_t>(blocks);
  std::vector<std::vector<int>> surface(ublocks), local(ublocks);
  // Each block's range, and whether all its points are in the box.
  std::vector<std::size_t> firsts(ublocks), ends(ublocks);
  std::vector<char> inside(ublocks, 0);
  for_blocks(ctx, um, blocks, [&](int block, std::size_t begin, std::size_t end) {
    const std::size_t b = static_cast<std::size_t>(block);
    firsts[b] = begin;
    ends[b] = end;
    // The tests of the lists below, coordinate by coordinate, without
    // branches.
    int all_in = 1;
    for (std::size_t j = 0; j < up; ++j) {
      const double scale = scales[j], lower = model.box[j], upper = model.box[up + j];
      const std::size_t stride = at.by_rows ? up : 1;
      const double* z = at.by_rows ? at.points + j : at.points + j * um;
      for (std::size_t i = begin; i < end; ++i) {
        const double scaled = z[i * stride] / scale;
        all_in &= static_cast<int>(std::isfinite(z[i * stride])) & static_cast<int>(scaled >= lower) &
                  static_cast<int>(scaled <= upper);
      }
    }
    if (all_in != 0) {
      inside[b] = 1;
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      bool finite = true, in_box = true;
      for (std::size_t j = 0; j < up; ++j) {
        const double z = at(i, j);
        const double scaled = z / scales[j];
        finite = finite && std::isfinite(z);
        in_box = in_box && scaled >= model.box[j] && scaled <= model.box[up + j];
      }
      if (finite && in_box)
        surface[b].push_back(static_cast<int>(i));
      else if (finite && model.options.extrapolate != 0)
        (interpolated ? local[b] : surface[b]).push_back(static_cast<int>(i));
    }
  });
  std::size_t surface_count = 0;
  for (std::size_t b = 0; b < ublocks; ++b) surface_count += inside[b] != 0 ? ends[b] - firsts[b] : surface[b].size();
  if (surface_count == um) {
    g.all_surface = true;
  } else {
    g.surface.reserve(surface_count);
    for (std::size_t b = 0; b < ublocks; ++b) {
      if (inside[b] == 0) {
        g.surface.insert(g.surface.end(), surface[b].begin(), surface[b].end());
        continue;
      }
      for (std::size_t i = firsts[b]; i < ends[b]; ++i) g.surface.push_back(static_cast<int>(i));
    }
  }
  for (const std::vector<int>& l : local) g.local.insert(g.local.end(), l.begin(), l.end());
  return g;
}

// What a prediction's progress is measured against: the local fits at the
// points (in a fit's units), or the surface's evaluation, and for standard
// errors the factor of the operator where the model has yet to form it and
// the variances at the points.
progress_plan prediction_plan(const quarvel_model& model, const point_groups& g, bool with_se) {
  const fit_record& r = model.record;
  const std::int64_t n = r.inputs.observation_count;
  const int p = r.inputs.predictor_count;
  const progress_plan fit = fit_progress_plan(model.options, n, p);
  const bool robust = std::strcmp(model.options.family, "gaussian") != 0;
  // A local fit at a point, twice for a robust fit's standard errors (the
  // operator's fit with the prior weights, the value's with the combined).
  const double per_local = fit.fit_work * (with_se && robust ? 2.0 : 1.0);
  double work = static_cast<double>(g.local.size()) * per_local;
  const double m = static_cast<double>(g.surface_count());
  if (std::strcmp(model.options.surface, "direct") == 0) {
    work += m * per_local;
  } else {
    work += m * std::ldexp(1.0, p);
    const std::shared_ptr<operator_store>& store = r.outputs.operators;
    if (with_se && store) {
      const std::lock_guard<std::mutex> hold(store->lock);
      if (store->maps) {
        if (!store->factor && factor_route(*store->maps)) work += factor_progress_work(*store->maps);
        work += variances_progress_work(*store->maps, m);
      }
    }
  }
  progress_plan plan;
  plan.fit_work = fit.fit_work;
  plan.work = work > 0.0 ? work : 1.0;
  // done and total count the points.
  plan.total = std::max(1.0, static_cast<double>(g.surface_count() + g.local.size()));
  return plan;
}

// Points per chunk of a prediction with standard errors: the scaled copy of
// a chunk's points is what it takes beside its results (the variances at a
// chunk's points spread over threads by themselves).  Values alone are
// had in one chunk, which spreads the surface's evaluation best.
constexpr std::size_t chunk_points = std::size_t(1) << 16;

// The values (and, with_se, the standard errors) of the points of g (of the
// caller's m points) into values and se (m each, NaN for the points of
// neither group): the surface's, then the local fits', chunk by chunk, in
// ctx's call, whose progress callback (may be null) is called while the
// work runs.  Throws call_cancelled when the callback asks to stop.
void predict_groups(fit_context& ctx, const quarvel_model& model, const point_reader& at, const point_groups& g,
                    bool with_se, large_vector<double>& values, large_vector<double>& se) {
  const fit_record& r = model.record;
  const std::size_t up = static_cast<std::size_t>(r.inputs.predictor_count);
  values = large_vector<double>(g.m);
  se = large_vector<double>(with_se ? g.m : 0);
  // NaN for the points of neither group (all points are the surface's
  // usually: then every value is written below).
  if (!g.all_surface)
    for_blocks(ctx, g.m, [&](std::size_t begin, std::size_t end) {
      std::fill(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end), nan);
      if (with_se) std::fill(se.begin() + static_cast<std::ptrdiff_t>(begin), se.begin() + static_cast<std::ptrdiff_t>(end), nan);
    });
  // Each chunk from a private copy of its points (prediction scales them in
  // place).  Each point's value and error depend on that point alone,
  // bitwise, so the chunks change no result.
  large_vector<double> points;
  if (!model.holds_data) {
    // A model assembled from parts: its surface and, from the factor of
    // its operator, the standard errors; no point is another's (refused
    // before: the local fits outside the box need the observations).
    const std::size_t count = g.surface_count();
    std::vector<double> group_values, group_se;
    for (std::size_t first = 0; first < count; first += chunk_points) {
      const std::size_t c = std::min(chunk_points, count - first);
      if (points.size() < c * up) points = large_vector<double>(c * up);
      for (std::size_t j = 0; j < up; ++j)
        for (std::size_t k = 0; k < c; ++k) points[j * c + k] = at(g.point(true, first + k), j);
      group_values.resize(c);
      group_se.resize(with_se ? c : 0);
      predict_without_data(ctx, model, static_cast<int>(c), points.data(), group_values.data(),
                           with_se ? group_se.data() : nullptr);
      for (std::size_t k = 0; k < c; ++k) {
        values[g.point(true, first + k)] = group_values[k];
        if (with_se) se[g.point(true, first + k)] = group_se[k];
      }
    }
    return;
  }
  for (const bool of_surface : {true, false}) {
    const std::size_t count = of_surface ? g.surface_count() : g.local.size();
    const std::size_t chunk = with_se ? chunk_points : std::max<std::size_t>(count, 1);
    for (std::size_t first = 0; first < count; first += chunk) {
      const std::size_t c = std::min(chunk, count - first);
      if (points.size() < c * up) points = large_vector<double>(c * up);
      for_blocks(ctx, c, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = 0; j < up; ++j)
          for (std::size_t k = begin; k < end; ++k) points[j * c + k] = at(g.point(of_surface, first + k), j);
      });
      // Points that are all the surface's go straight into the results.
      if (of_surface && g.all_surface) {
        predict_driver(ctx, r, points.data(), static_cast<int>(c), with_se ? 1 : 0, values.data() + first,
                       with_se ? se.data() + first : nullptr);
        continue;
      }
      prediction_record prediction;
      if (of_surface)
        predict(ctx, points.data(), static_cast<int>(c), r, prediction, with_se ? 1 : 0);
      else
        predict_local(ctx, points.data(), static_cast<int>(c), r, prediction, with_se ? 1 : 0);
      for (std::size_t k = 0; k < c; ++k) {
        const std::size_t i = g.point(of_surface, first + k);
        values[i] = prediction.values[k];
        if (with_se) se[i] = prediction.standard_errors[k];
      }
    }
  }
}

}  // namespace quarvel::api

using quarvel::api::fail;
using quarvel::api::guarded;

namespace {

// quarvel_predict, quarvel_predict_progress and quarvel_predict_layout: the
// checks, then the prediction with the callback called as for a fit
// (before, while the work runs, after).  The points' groups and the copy of
// the results to the caller go by blocks on the model's threads too, all in
// one call's context: its team of threads, borrowed once, stays awake from
// one section to the next.
int predict_call(const quarvel_model* model, int64_t m, const double* new_points, int layout, double* values,
                 double* se, quarvel_progress_fn progress, void* user) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (layout != QUARVEL_LAYOUT_PREDICTOR_MAJOR && layout != QUARVEL_LAYOUT_OBSERVATION_MAJOR)
    return fail(QUARVEL_BAD_ARGUMENT, "layout %d is not QUARVEL_LAYOUT_PREDICTOR_MAJOR (0) or "
                "QUARVEL_LAYOUT_OBSERVATION_MAJOR (1)", layout);
  if (m < 0 || m > INT_MAX) return fail(QUARVEL_BAD_POINT_COUNT, "m = %lld is not in 0..%d", (long long)m, INT_MAX);
  if (m > 0 && new_points == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "new_points is null");
  if (m > 0 && values == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "values is null");
  if (se != nullptr && !quarvel::api::has_statistics(*model))
    return fail(QUARVEL_NOT_COMPUTED, "standard errors need statistics: the model was fitted with statistics \"none\"");
  if (se != nullptr && !model->holds_data && !quarvel::api::has_factor(*model))
    return fail(QUARVEL_NOT_COMPUTED, "standard errors need the operator's factor, which the parts of this model, "
                "assembled from a fit over data held in parts, did not give");
  const auto cancelled = [] { return fail(QUARVEL_CANCELLED, "cancelled by the progress callback"); };
  const std::size_t um = static_cast<std::size_t>(m);
  // The model's thread setting, read once, holds for the whole call.
  quarvel::call_settings settings = quarvel::record_settings(model->record);
  settings.threads = model->threads.load(std::memory_order_relaxed);
  quarvel::fit_context ctx(settings);
  const quarvel::api::point_reader at{new_points, um, static_cast<std::size_t>(model->record.inputs.predictor_count),
                                      layout == QUARVEL_LAYOUT_OBSERVATION_MAJOR};
  const quarvel::api::point_groups groups = quarvel::api::group_points(ctx, *model, um, at);
  const quarvel::progress_plan plan = quarvel::api::prediction_plan(*model, groups, se != nullptr);
  if (progress != nullptr && progress(0, plan.total, user) != 0) return cancelled();
  // The callback, measured against the plan, from here on.
  ctx.settings.progress = progress;
  ctx.settings.progress_user = user;
  ctx.settings.plan = plan;
  ctx.sections.last = std::chrono::steady_clock::now();
  quarvel::large_vector<double> out_values, out_se;
  if (m > 0) {
    try {
      quarvel::api::predict_groups(ctx, *model, at, groups, se != nullptr, out_values, out_se);
    } catch (const quarvel::call_cancelled&) {
      return cancelled();
    }
  }
  if (progress != nullptr && progress(plan.total, plan.total, user) != 0) return cancelled();
  // One section on threads already borrowed: the caller's arrays are
  // written only when nothing can fail any more.
  quarvel::for_blocks(ctx, out_values.size(), [&](std::size_t begin, std::size_t end) {
    std::copy(out_values.begin() + static_cast<std::ptrdiff_t>(begin), out_values.begin() + static_cast<std::ptrdiff_t>(end),
              values + begin);
    if (se != nullptr)
      std::copy(out_se.begin() + static_cast<std::ptrdiff_t>(begin), out_se.begin() + static_cast<std::ptrdiff_t>(end),
                se + begin);
  });
  return QUARVEL_OK;
}

}  // namespace

extern "C" QUARVEL_MODEL_API int quarvel_predict(const quarvel_model* model, int64_t m, const double* new_points,
                                                 double* values, double* se) {
  return guarded([&] {
    return predict_call(model, m, new_points, QUARVEL_LAYOUT_PREDICTOR_MAJOR, values, se, nullptr, nullptr);
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_predict_progress(const quarvel_model* model, int64_t m,
                                                          const double* new_points, double* values, double* se,
                                                          quarvel_progress_fn progress, void* progress_user) {
  return guarded([&] {
    return predict_call(model, m, new_points, QUARVEL_LAYOUT_PREDICTOR_MAJOR, values, se, progress, progress_user);
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_predict_layout(const quarvel_model* model, int64_t m,
                                                        const double* new_points, int layout, double* values,
                                                        double* se, quarvel_progress_fn progress,
                                                        void* progress_user) {
  return guarded([&] { return predict_call(model, m, new_points, layout, values, se, progress, progress_user); });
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
    const double t =
        std::isnan(out.residual_sd) ? quarvel::api::nan : quarvel::interval_quantile(coverage, quarvel::lookup_df(out));
    const double s = out.residual_sd;
    const bool for_new_observation = kind == QUARVEL_INTERVAL_PREDICTION;
    for (int64_t i = 0; i < m; ++i) {
      const double width = quarvel::interval_half_width(for_new_observation, t, s, se[i]);
      lower[i] = values[i] - width;
      upper[i] = values[i] + width;
    }
    return QUARVEL_OK;
  });
}
