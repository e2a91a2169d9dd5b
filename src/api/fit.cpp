// Fitting a model, freeing it, and reading out what the fit computed.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "api/model.h"
#include "engine/blocks.h"
#include "engine/kdtree.h"
#include "engine/parallel.h"
#include "front/fit_driver.h"

namespace quarvel::api {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The position of the first value of v[0..count) that is not finite, or
// -1.  The values are scanned in blocks on the threads of ctx's call, the
// blocks' first positions taken in block order.
std::int64_t first_not_finite(fit_context& ctx, const double* v, std::int64_t count) {
  const std::size_t total = static_cast<std::size_t>(count);
  const int blocks = block_count(ctx, total);
  std::vector<std::int64_t> first(static_cast<std::size_t>(blocks), -1);
  for_blocks(ctx, total, blocks, [&](int block, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (!std::isfinite(v[i])) {
        first[static_cast<std::size_t>(block)] = static_cast<std::int64_t>(i);
        return;
      }
  });
  for (std::int64_t f : first)
    if (f >= 0) return f;
  return -1;
}

}  // namespace

int check_data(fit_context& ctx, std::int64_t n, int p, const double* x, const double* y, const double* weights,
               int layout) {
  const std::int64_t bad_x = first_not_finite(ctx, x, n * p);
  if (bad_x >= 0) {
    const bool by_observation = layout == QUARVEL_LAYOUT_OBSERVATION_MAJOR;
    const std::int64_t predictor = by_observation ? bad_x % p : bad_x / n;
    const std::int64_t observation = by_observation ? bad_x / p : bad_x % n;
    return fail(QUARVEL_NOT_FINITE, "x[%lld] = %s is not finite (predictor %lld of observation %lld)",
                (long long)bad_x, show(x[bad_x]).c_str(), (long long)predictor, (long long)observation);
  }
  const std::int64_t bad_y = first_not_finite(ctx, y, n);
  if (bad_y >= 0) return fail(QUARVEL_NOT_FINITE, "y[%lld] = %s is not finite", (long long)bad_y, show(y[bad_y]).c_str());
  if (weights == nullptr) return QUARVEL_OK;
  const std::int64_t bad_w = first_not_finite(ctx, weights, n);
  if (bad_w >= 0)
    return fail(QUARVEL_NOT_FINITE, "weights[%lld] = %s is not finite", (long long)bad_w,
                show(weights[bad_w]).c_str());
  // Per block: its first negative weight (or -1) and whether it has a
  // positive one.
  const std::size_t un = static_cast<std::size_t>(n);
  const int blocks = block_count(ctx, un);
  std::vector<std::int64_t> negative(static_cast<std::size_t>(blocks), -1);
  std::vector<char> positive(static_cast<std::size_t>(blocks), 0);
  for_blocks(ctx, un, blocks, [&](int block, std::size_t begin, std::size_t end) {
    bool any = false;
    for (std::size_t i = begin; i < end; ++i) {
      if (weights[i] < 0) {
        negative[static_cast<std::size_t>(block)] = static_cast<std::int64_t>(i);
        return;
      }
      any = any || weights[i] > 0;
    }
    positive[static_cast<std::size_t>(block)] = any ? 1 : 0;
  });
  for (std::int64_t i : negative)
    if (i >= 0) return fail(QUARVEL_BAD_WEIGHTS, "weights[%lld] = %s is negative", (long long)i, show(weights[i]).c_str());
  if (std::none_of(positive.begin(), positive.end(), [](char c) { return c != 0; }))
    return fail(QUARVEL_BAD_WEIGHTS, "every weight is 0: nothing to fit");
  return QUARVEL_OK;
}

namespace {

// The majority candidate of column[begin..end) (Boyer-Moore) and whether it
// fills more than half of that range.
bool block_majority(const double* column, std::size_t begin, std::size_t end, double& candidate) {
  candidate = column[begin];
  std::size_t votes = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (votes == 0) {
      candidate = column[i];
      votes = 1;
    } else if (column[i] == candidate) {
      ++votes;
    } else {
      --votes;
    }
  }
  std::size_t count = 0;
  for (std::size_t i = begin; i < end; ++i) count += column[i] == candidate ? 1 : 0;
  return 2 * count > end - begin;
}

// Whether the sorted column's positions trim .. n - 1 - trim (its trimmed
// part) all hold one value.  Such a value fills more than half of the
// column whenever n - 2 trim > n / 2, so it fills more than half of some
// block of the column, of which it is then the majority (found in one pass,
// Boyer-Moore, and counted in a second); and the trimmed part is that value
// alone exactly when at most trim values lie below it and at most trim
// above.  The blocks run on the threads of ctx's call; each value that holds a
// majority of a block is counted against the whole column (typically no
// block has one).  No copy; below 8 values, the sorted positions.
bool trimmed_part_constant(fit_context& ctx, const double* column, std::size_t n, std::size_t trim) {
  if (n < 8) {
    std::vector<double> sorted(column, column + n);
    std::sort(sorted.begin(), sorted.end());
    return sorted[trim] == sorted[n - trim - 1];
  }
  const int blocks = block_count(ctx, n);
  std::vector<double> candidate(static_cast<std::size_t>(blocks), 0.0);
  std::vector<char> holds(static_cast<std::size_t>(blocks), 0);
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    const std::size_t b = static_cast<std::size_t>(block);
    holds[b] = begin < end && block_majority(column, begin, end, candidate[b]) ? 1 : 0;
  });
  std::vector<double> tried;
  for (int b = 0; b < blocks; ++b) {
    const double v = candidate[static_cast<std::size_t>(b)];
    if (holds[static_cast<std::size_t>(b)] == 0 || std::find(tried.begin(), tried.end(), v) != tried.end()) continue;
    tried.push_back(v);
    std::vector<std::size_t> below(static_cast<std::size_t>(blocks), 0), above(static_cast<std::size_t>(blocks), 0);
    for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
      std::size_t lower = 0, upper = 0;
      for (std::size_t i = begin; i < end; ++i) {
        lower += column[i] < v ? 1 : 0;
        upper += v < column[i] ? 1 : 0;
      }
      below[static_cast<std::size_t>(block)] = lower;
      above[static_cast<std::size_t>(block)] = upper;
    });
    std::size_t lower = 0, upper = 0;
    for (int k = 0; k < blocks; ++k) {
      lower += below[static_cast<std::size_t>(k)];
      upper += above[static_cast<std::size_t>(k)];
    }
    if (lower <= trim && upper <= trim) return true;
  }
  return false;
}

// Status 0 unless two or more predictors are normalized and one of them has
// a trimmed spread of 0: the values between the trimmed tails (positions
// ceil(n / 10) to n - ceil(n / 10) - 1 of the sorted column) are all equal.
// x is predictor-major.
int check_spreads(fit_context& ctx, const quarvel_options& o, std::int64_t n, int p, const double* x) {
  if (o.normalize == 0 || p < 2) return QUARVEL_OK;
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t trim = static_cast<std::size_t>(std::ceil(0.1 * static_cast<double>(n)));
  for (int j = 0; j < p; ++j)
    if (trimmed_part_constant(ctx, x + static_cast<std::size_t>(j) * un, un, trim))
      return fail(QUARVEL_ZERO_SCALE, "predictor %d has a trimmed standard deviation of 0: it cannot be normalized", j);
  return QUARVEL_OK;
}

// Asks the progress callback; nonzero from it cancels.
int progress(const quarvel_options& o, double done, double total) {
  if (o.progress != nullptr && o.progress(done, total, o.progress_user) != 0)
    return fail(QUARVEL_CANCELLED, "cancelled by the progress callback");
  return QUARVEL_OK;
}

// The bounding box of the fitted tree: each scaled predictor's range widened
// by 0.5 % of its width on each side (a tiny multiple of its magnitude when
// the width is 0), as the tree build draws it.  The ranges are found in
// blocks on the threads of ctx's call (the extremes of the blocks' extremes are the
// same numbers in any order).
void fill_box(fit_context& ctx, quarvel_model& m) {
  const fit_record& r = m.record;
  const int n = r.inputs.observation_count, p = r.inputs.predictor_count;
  const std::size_t un = static_cast<std::size_t>(n), up = static_cast<std::size_t>(p);
  m.box.assign(2 * up, 0.0);
  const int blocks = block_count(ctx, un);
  std::vector<double> ranges(static_cast<std::size_t>(blocks) * 2 * up);
  for_blocks(ctx, un, blocks, [&](int block, std::size_t begin, std::size_t end) {
    double* range = ranges.data() + static_cast<std::size_t>(block) * 2 * up;
    for (std::size_t j = 0; j < up; ++j) {
      const double scale = r.outputs.predictor_scales[j];
      const double* column = r.inputs.predictors.data() + j * un;
      double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
      for (std::size_t i = begin; i < end; ++i) {
        const double v = column[i] / scale;
        if (v < lo) lo = v;
        if (hi < v) hi = v;
      }
      range[j] = lo;
      range[up + j] = hi;
    }
  });
  for (std::size_t j = 0; j < up; ++j) {
    double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    for (int b = 0; b < blocks; ++b) {
      const double* range = ranges.data() + static_cast<std::size_t>(b) * 2 * up;
      if (range[j] < lo) lo = range[j];
      if (hi < range[up + j]) hi = range[up + j];
    }
    const double margin = box_margin(lo, hi);
    m.box[j] = lo - margin;
    m.box[up + j] = hi + margin;
  }
}

}  // namespace

void describe_fit(fit_context& ctx, quarvel_model& m) {
  quarvel_options& o = m.options;
  const fit_record& r = m.record;
  const bool interpolate = std::strcmp(o.surface, "interpolate") == 0;
  const bool approximate = std::strcmp(o.statistics, "approximate") == 0;
  // The trace mode matters only to the interpolated surface under
  // approximate statistics; the other methods compute the trace exactly (or
  // not at all).
  o.trace = interpolate && approximate && r.control.trace_mode == trace_kind::approximate
                ? option_name(trace_kind::approximate)
                : option_name(trace_kind::exact);
  o.threads = 0;
  o.progress = nullptr;
  o.progress_user = nullptr;
  o.layout = QUARVEL_LAYOUT_PREDICTOR_MAJOR;
  m.robust = std::strcmp(o.family, "symmetric") == 0 && o.iterations > 0;
  m.has_diagonal = std::strcmp(o.statistics, "exact") == 0 ||
                   (approximate && (!interpolate || std::strcmp(o.trace, "exact") == 0));
  fill_box(ctx, m);
}

progress_plan fit_progress_plan(const quarvel_options& o, std::int64_t n, int p) {
  const double observations = static_cast<double>(n);
  int dropped = 0;
  for (int j = 0; j < p; ++j) dropped += o.drop_square[j];
  const double terms = local_term_count(p, o.degree, dropped);
  const double rows = std::min(observations, std::floor(o.span * observations));
  const double fit_work = observations + rows * terms / 4.0;
  const double corners = std::ldexp(1.0, p);
  double fits_per_pass = observations;
  double other_work = 0.0;
  if (std::strcmp(o.surface, "interpolate") == 0) {
    // Cells are halved while they hold more than cell * span * n
    // observations: the leaves are the next power of two at or above
    // n / (cell * span * n); every cut adds about 2^(p-1) vertices to the
    // box's 2^p.  Each level of cuts visits the observations; the surface
    // is then evaluated at them.
    const double per_leaf = std::max(1.0, std::floor(o.cell * o.span * observations));
    double leaves = 1.0;
    while (leaves * per_leaf < observations && leaves < observations) leaves *= 2.0;
    fits_per_pass = corners + (leaves - 1.0) * corners / 2.0;
    other_work = observations * corners + std::log2(leaves) * observations * cut_progress_work;
  }
  const bool robust = std::strcmp(o.family, "symmetric") == 0;
  // The robustness passes, and with statistics the pseudovalue fit.
  const double passes =
      1.0 + (robust ? o.iterations : 0) + (robust && o.iterations > 0 && std::strcmp(o.statistics, "none") != 0 ? 1 : 0);
  const double scaling = o.normalize != 0 && p >= 2 ? observations * p : 0.0;
  // Exact statistics: under the interpolated surface the r x r products of
  // the operator's rows (r = vertices x (p + 1)), under the direct surface
  // the tiles of the n x n operator's square (localfit/operator_products.h).
  double statistics = 0.0;
  if (std::strcmp(o.statistics, "exact") == 0) {
    if (std::strcmp(o.surface, "interpolate") == 0) {
      const double r = fits_per_pass * (p + 1);
      statistics = observations * (r * r / 4.0 + r * corners) + 6.0 * r * r * r / 4.0;
    } else {
      statistics = observations * observations * observations / 8.0;
    }
  }
  progress_plan plan;
  plan.fit_work = fit_work;
  plan.work = passes * (fits_per_pass * fit_work + other_work) + scaling + statistics;
  plan.total = std::max(1.0, std::round(passes * fits_per_pass));
  return plan;
}

void setup_record(fit_context& ctx, const quarvel_options& o, std::int64_t n, int p, const double* x,
                  const double* y, const double* weights, fit_record& r) {
  model_setup(ctx, x, y, static_cast<int>(n), p, r, weights, o.layout == QUARVEL_LAYOUT_OBSERVATION_MAJOR);
  // The API has checked the data (check_data): the fit does not scan them
  // again.
  r.inputs.checked = true;
  record_options(o, p, r);
}

void record_options(const quarvel_options& o, int p, fit_record& r) {
  r.model.span = o.span;
  r.model.degree = o.degree;
  r.model.normalize = o.normalize;
  for (int j = 0; j < QUARVEL_MAX_PREDICTORS; ++j) {
    r.model.parametric[j] = j < p ? o.parametric[j] : 0;
    r.model.square_dropped[j] = j < p ? o.drop_square[j] : 0;
  }
  r.model.family = typed_option<family_kind>(o.family);
  r.control.surface = typed_option<surface_kind>(o.surface);
  r.control.statistics = typed_option<statistics_kind>(o.statistics);
  r.control.cell = o.cell;
  r.control.trace_mode = typed_option<trace_kind>(o.trace);
  // The record's pass count is read only for family "symmetric".
  r.control.iterations = r.model.family == family_kind::symmetric ? o.iterations : 0;
  // Each local fit lists its neighbourhood in observation order, so that it
  // depends on its point alone: the fits may then run on several threads
  // (0: as many as the hardware has) with the same results for every count,
  // and a prediction at a point does not depend on the others predicted with
  // it.  The fit's setting serves its predictions too.
  r.control.threads = o.threads;
  r.control.independent_fits = 1;
  // A model with statistics keeps the solution maps of its first pass's
  // vertex fits: its standard errors need no second fit.
  r.control.keep_maps = r.control.statistics != statistics_kind::none ? 1 : 0;
}

namespace {

// The status of a fit whose model (record filled and fitted, status from
// fit_model) failed, with its reason: the predictor whose trimmed spread is
// unusable, the value that lies too far out in trimmed standard deviations
// (x[index] as the caller laid x out), the fitted value that is not a
// number.
int fit_failure(fit_context& ctx, const quarvel_model& m, int status, int layout) {
  const fit_record& r = m.record;
  const int n = r.inputs.observation_count, p = r.inputs.predictor_count;
  const std::vector<double>& scales = r.outputs.predictor_scales;
  if (status == status_zero_scale) {
    int j = 0;
    while (j + 1 < p && scales[static_cast<std::size_t>(j)] > 0 && std::isfinite(scales[static_cast<std::size_t>(j)]))
      ++j;
    return fail(status, "predictor %d has a trimmed standard deviation of %s: it cannot be normalized", j,
                show(scales[static_cast<std::size_t>(j)]).c_str());
  }
  if (status == status_not_representable && m.options.normalize != 0 && p >= 2) {
    // Normalized predictors: a value too far out in trimmed standard
    // deviations ends the fit before any local fit.
    const std::size_t un = static_cast<std::size_t>(n);
    for (int j = 0; j < p; ++j) {
      const double scale = scales[static_cast<std::size_t>(j)];
      for (std::size_t i = 0; i < un; ++i) {
        const double v = r.inputs.predictors[static_cast<std::size_t>(j) * un + i];
        const std::size_t at = layout == QUARVEL_LAYOUT_OBSERVATION_MAJOR ? i * static_cast<std::size_t>(p) + j
                                                                          : static_cast<std::size_t>(j) * un + i;
        if (!std::isfinite(v / scale))
          return fail(status,
                      "x[%lld] = %s (predictor %d of observation %lld) lies beyond the largest double in trimmed "
                      "standard deviations (%s): it cannot be normalized",
                      (long long)at, show(v).c_str(), j, (long long)i, show(scale).c_str());
      }
    }
  }
  if (status == status_not_representable) {
    const std::int64_t bad = first_not_finite(ctx, r.outputs.fitted.data(), n);
    if (bad >= 0)
      return fail(status, "fitted value %lld is %s although the data are finite", (long long)bad,
                  show(r.outputs.fitted[static_cast<std::size_t>(bad)]).c_str());
  }
  return fail(status, "the fit ended with status %d: %s", status, quarvel_status_message(status));
}

}  // namespace

int fit(const quarvel_options* options, std::int64_t n, int p, const double* x, const double* y,
        const double* weights, quarvel_model** model, bool report_progress) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (x == nullptr && n > 0 && p > 0) return fail(QUARVEL_NULL_ARGUMENT, "x is null");
  if (y == nullptr && n > 0) return fail(QUARVEL_NULL_ARGUMENT, "y is null");
  if (p < 0 || p > QUARVEL_MAX_PREDICTORS)
    return fail(QUARVEL_BAD_PREDICTOR_COUNT, "p = %d is not in 1..%d", p, QUARVEL_MAX_PREDICTORS);
  if (p == 0) return fail(QUARVEL_ALL_PARAMETRIC, "p = 0: no predictor to smooth over");
  quarvel_options o;
  int status = read_options(options, o);
  if (status == QUARVEL_OK) status = check_options(o, p);
  if (status == QUARVEL_OK) status = check_observation_count(o, n, p);
  if (status != QUARVEL_OK) return status;
  const progress_plan plan = fit_progress_plan(o, n, p);
  const int layout = o.layout;

  auto m = std::make_unique<quarvel_model>();
  m->options = o;
  // The checks of the data, the record's copies of them and the fit run
  // with the call's threads, each local fit listing its neighbourhood in
  // observation order, and with the callback called while the fit's
  // sections run, against the plan fixed above.  A callback that asks to
  // stop ends the fit there; the model is freed.
  try {
    call_settings settings;
    settings.threads = o.threads;
    settings.independent_fits = true;
    if (report_progress) {
      settings.progress = o.progress;
      settings.progress_user = o.progress_user;
      settings.plan = plan;
    }
    fit_context ctx(settings);
    status = check_data(ctx, n, p, x, y, weights, layout);
    if (status != QUARVEL_OK) return status;
    // The spreads are checked on the record's copy, which is predictor-major
    // whatever the caller's layout.
    setup_record(ctx, o, n, p, x, y, weights, m->record);
    status = check_spreads(ctx, o, n, p, m->record.inputs.predictors.data());
    if (status != QUARVEL_OK) return status;
    if (report_progress && (status = progress(o, 0, plan.total)) != QUARVEL_OK) return status;
    status = fit_model(ctx, m->record);
    if (status != fit_ok) return fit_failure(ctx, *m, status, layout);
    describe_fit(ctx, *m);
  } catch (const call_cancelled&) {
    return fail(QUARVEL_CANCELLED, "cancelled by the progress callback");
  }
  // A fit that leaves no residual degrees of freedom (every local fit
  // interpolates its neighbourhood, so delta1 is rounding noise) has no
  // residual scale: the quotient of two rounding errors is not one.
  fit_outputs& fo = m->record.outputs;
  if (has_statistics(*m) && !has_residual_df(fo.first_delta, n)) fo.residual_sd = nan;
  if (report_progress && (status = progress(o, plan.total, plan.total)) != QUARVEL_OK) return status;
  m->threads.store(o.threads, std::memory_order_relaxed);
  *model = m.release();
  return QUARVEL_OK;
}

bool has_residual_df(double first_delta, std::int64_t n) {
  // delta1 below this many per observation counts as none.
  constexpr double residual_df_floor = 1e-10;
  return first_delta > residual_df_floor * static_cast<double>(n);
}

double weighted_rss(const quarvel_model& model) {
  const fit_record& r = model.record;
  double rss = 0.0;
  for (std::size_t i = 0; i < r.outputs.residuals.size(); ++i)
    rss += r.inputs.prior_weights[i] * r.outputs.residuals[i] * r.outputs.residuals[i];
  return rss;
}

bool has_statistics(const quarvel_model& model) { return std::strcmp(model.options.statistics, "none") != 0; }

call_settings model_settings(const quarvel_model& model) {
  call_settings settings;
  settings.threads = model.threads.load(std::memory_order_relaxed);
  settings.independent_fits = true;
  return settings;
}

}  // namespace quarvel::api

using quarvel::api::fail;
using quarvel::api::guarded;

extern "C" QUARVEL_MODEL_API int quarvel_fit(const quarvel_options* options, int64_t n, int p, const double* x,
                                             const double* y, const double* weights, quarvel_model** model) {
  return guarded([&] { return quarvel::api::fit(options, n, p, x, y, weights, model, true); });
}

extern "C" QUARVEL_MODEL_API void quarvel_model_free(quarvel_model* model) { delete model; }

extern "C" QUARVEL_MODEL_API int quarvel_model_options(const quarvel_model* model, quarvel_options* options) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (options == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "options is null");
  const std::size_t size = options->size;
  if (size < quarvel::api::first_options_size)
    return fail(QUARVEL_BAD_OPTION, "options->size %zu is smaller than the %zu bytes of quarvel_options", size,
                quarvel::api::first_options_size);
  if (!quarvel::api::usable_options_size(size))
    return fail(QUARVEL_BAD_OPTION, "options->size %zu ends inside a field of the %zu bytes of quarvel_options", size,
                sizeof(quarvel_options));
  std::memset(static_cast<void*>(options), 0, size);
  std::memcpy(static_cast<void*>(options), &model->options, std::min(size, sizeof(quarvel_options)));
  options->size = size;
  options->threads = model->threads.load(std::memory_order_relaxed);
  return QUARVEL_OK;
}

extern "C" QUARVEL_MODEL_API int quarvel_model_summary(const quarvel_model* model, quarvel_summary* summary) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (summary == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "summary is null");
  const std::size_t size = summary->size;
  if (size < sizeof(quarvel_summary))
    return fail(QUARVEL_BAD_ARGUMENT, "summary->size %zu is smaller than the %zu bytes of quarvel_summary", size,
                sizeof(quarvel_summary));
  const quarvel::fit_outputs& out = model->record.outputs;
  quarvel_summary s;
  std::memset(&s, 0, sizeof s);
  s.size = size;
  s.n = model->record.inputs.observation_count;
  s.p = model->record.inputs.predictor_count;
  if (quarvel::api::has_statistics(*model)) {
    s.enp = out.equivalent_parameters;
    s.residual_sd = out.residual_sd;
    s.trace = out.operator_trace;
    s.delta1 = out.first_delta;
    s.delta2 = out.second_delta;
    s.lookup_df = std::isnan(out.residual_sd) ? quarvel::api::nan : quarvel::lookup_df(out);
  } else {
    s.enp = s.residual_sd = s.trace = s.delta1 = s.delta2 = s.lookup_df = quarvel::api::nan;
  }
  std::memset(static_cast<void*>(summary), 0, size);
  std::memcpy(static_cast<void*>(summary), &s, sizeof s);
  return QUARVEL_OK;
}

namespace {

// Copies one per-observation array of the fit (count doubles) to `out`, in
// blocks on the model's threads.
template <class Vector>
int read_out(const quarvel_model* model, double* out, const Vector& (*pick)(const quarvel_model&)) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (out == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "out is null");
  const Vector& v = pick(*model);
  // The scales are the model's own; the other read-outs are per observation.
  if (&v != static_cast<const void*>(&model->record.outputs.predictor_scales)) {
    const int status = quarvel::api::needs_data(*model, "a per-observation read-out");
    if (status != QUARVEL_OK) return status;
  }
  const double* from = v.data();
  return guarded([&] {
    quarvel::fit_context ctx(quarvel::api::model_settings(*model));
    quarvel::for_blocks(ctx, v.size(), [&](std::size_t begin, std::size_t end) {
      std::memcpy(out + begin, from + begin, (end - begin) * sizeof(double));
    });
    return QUARVEL_OK;
  });
}

}  // namespace

extern "C" QUARVEL_MODEL_API int quarvel_model_fitted(const quarvel_model* model, double* out) {
  return read_out<quarvel::large_vector<double>>(
      model, out, [](const quarvel_model& m) -> const quarvel::large_vector<double>& { return m.record.outputs.fitted; });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_residuals(const quarvel_model* model, double* out) {
  return read_out<quarvel::large_vector<double>>(model, out,
                                                 [](const quarvel_model& m) -> const quarvel::large_vector<double>& {
                                                   return m.record.outputs.residuals;
                                                 });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_robustness_weights(const quarvel_model* model, double* out) {
  if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
  if (out == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "out is null");
  const int status = quarvel::api::needs_data(*model, "a per-observation read-out");
  if (status != QUARVEL_OK) return status;
  // The record holds the products of the prior and robustness weights of the
  // last pass; the robustness weight is the quotient (1 exactly for a
  // least-squares fit), and 0 where the prior weight is 0.
  const quarvel::fit_record& r = model->record;
  return guarded([&] {
    quarvel::fit_context ctx(quarvel::api::model_settings(*model));
    quarvel::for_blocks(ctx, r.outputs.robust_weights.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double w = r.inputs.prior_weights[i];
        out[i] = w > 0 ? r.outputs.robust_weights[i] / w : 0.0;
      }
    });
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_pseudovalues(const quarvel_model* model, double* out) {
  if (model != nullptr && out != nullptr && !model->holds_data)
    return quarvel::api::needs_data(*model, "a per-observation read-out");
  if (model != nullptr && out != nullptr && !model->robust)
    return fail(QUARVEL_NOT_COMPUTED, "pseudovalues exist only for a robust fit (family \"symmetric\", iterations > 0)");
  return read_out<quarvel::large_vector<double>>(model, out,
                                                 [](const quarvel_model& m) -> const quarvel::large_vector<double>& {
                                                   return m.record.outputs.pseudo_responses;
                                                 });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_diagonal(const quarvel_model* model, double* out) {
  if (model != nullptr && out != nullptr && !model->holds_data)
    return quarvel::api::needs_data(*model, "the operator diagonal");
  if (model != nullptr && out != nullptr && !model->has_diagonal)
    return fail(QUARVEL_NOT_COMPUTED, "the operator diagonal is not computed under surface \"%s\", statistics \"%s\", "
                "trace \"%s\"", model->options.surface, model->options.statistics, model->options.trace);
  return read_out<quarvel::large_vector<double>>(model, out,
                                                 [](const quarvel_model& m) -> const quarvel::large_vector<double>& {
                                                   return m.record.outputs.operator_diagonal;
                                                 });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_scales(const quarvel_model* model, double* out) {
  return read_out<std::vector<double>>(model, out, [](const quarvel_model& m) -> const std::vector<double>& {
    return m.record.outputs.predictor_scales;
  });
}
