// Span selection: the default candidate spans, and the scoring of each
// candidate by GCV and AICc.
#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <memory>
#include <vector>

#include "api/model.h"
#include "front/fit_driver.h"

namespace {

using quarvel::api::fail;
using quarvel::api::show;

// The score given when a criterion's denominator is not positive. In the search for the smallest
// value it loses to each finite score, and two infinite scores tie, so the larger span wins.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Frees a model when its owner goes.
struct model_deleter {
  void operator()(quarvel_model* m) const { quarvel_model_free(m); }
};

// The residual sum of squares of a robust fit with its final weights:
// sum w_i rho_i r_i^2, w the prior weights, rho the bisquare weights of the
// last pass (the record holds their products) and r the residuals, so that
// observations the fit sets aside do not weigh in the score.
double robust_rss(const quarvel_model& m) {
  const quarvel::fit_outputs& out = m.record.outputs;
  double rss = 0.0;
  for (std::size_t i = 0; i < out.residuals.size(); ++i)
    rss += out.robust_weights[i] * out.residuals[i] * out.residuals[i];
  return rss;
}

// The scores of one fitted candidate.
quarvel_span_score score(const quarvel_model& m, double span) {
  const quarvel::fit_outputs& out = m.record.outputs;
  const double n = m.record.inputs.observation_count;
  const double trace = out.operator_trace;
  quarvel_span_score s;
  s.span = span;
  s.enp = out.equivalent_parameters;
  s.residual_sd = out.residual_sd;
  s.trace = trace;
  s.rss = m.robust ? robust_rss(m) : quarvel::api::weighted_rss(m);
  s.gcv = n - trace > 0 ? n * s.rss / ((n - trace) * (n - trace)) : infinity;
  s.aicc = n - trace - 2 > 0 ? std::log(s.rss / n) + 1 + 2 * (trace + 1) / (n - trace - 2) : infinity;
  return s;
}

// The first multiple k / 20 of 0.05 (k = 1..20) with enough neighbours, or 0
// when none is enough.
int first_default_candidate(const quarvel_options& o, std::int64_t n, int p) {
  int dropped = 0;
  for (int j = 0; j < p; ++j) dropped += o.drop_square[j];
  // Tested before the cast to int below, which would otherwise change a larger n.
  if (n < 1 || n > std::numeric_limits<int>::max()) return 0;
  // Dividing k by 20 gives the very doubles that quarvel_default_spans writes out, with no
  // rounding error built up from adding 0.05; k = 20 is exactly 1.
  for (int k = 1; k <= 20; ++k)
    if (quarvel::enough_observations(static_cast<int>(n), p, k / 20.0, o.degree, dropped, o.normalize)) return k;
  return 0;
}

// The progress of a span selection: each candidate's fit reports through
// candidate_progress, which hands on its done after the totals of the
// candidates before it.
struct selection_progress {
  quarvel_progress_fn callback = nullptr;
  void* user = nullptr;
  double before = 0.0;  // the totals of the candidates fitted
  double total = 0.0;   // the sum of every candidate's total
};

int candidate_progress(double done, double, void* user) {
  const selection_progress& s = *static_cast<const selection_progress*>(user);
  return s.callback(s.before + done, s.total, s.user);
}

}  // namespace

// Can be called twice: with null spans it only reports the number of candidates in count, and with
// an array it reads count as the room available and fills it in ascending order.
extern "C" QUARVEL_MODEL_API int quarvel_default_spans(const quarvel_options* options, int64_t n, int p,
                                                       double* spans, int64_t* count) {
  return quarvel::api::guarded([&]() -> int {
    if (count == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "count is null");
    if (p < 0 || p > QUARVEL_MAX_PREDICTORS)
      return fail(QUARVEL_BAD_PREDICTOR_COUNT, "p = %d is not in 1..%d", p, QUARVEL_MAX_PREDICTORS);
    if (p == 0) return fail(QUARVEL_ALL_PARAMETRIC, "p = 0: no predictor to smooth over");
    quarvel_options o;
    int status = quarvel::api::read_options(options, o);
    if (status != QUARVEL_OK) return status;
    // Set before the check, so the caller's own span plays no part in it.
    o.span = 1.0;  // the candidates replace it
    if ((status = quarvel::api::check_options(o, p)) != QUARVEL_OK) return status;
    const int first = first_default_candidate(o, n, p);
    // No multiple of 0.05 up to 1 is enough: nor is span 1, whose message
    // gives the count needed.
    if (first == 0) return quarvel::api::check_observation_count(o, n, p);
    // The candidates are k = first..20: first = 7 gives 14 spans, 0.35 to 1.
    const int64_t needed = 21 - first;
    if (spans == nullptr) {
      *count = needed;
      return QUARVEL_OK;
    }
    if (*count < needed) {
      *count = needed;
      return fail(QUARVEL_BUFFER_TOO_SMALL, "spans has room for %lld candidates: %lld needed", (long long)*count,
                  (long long)needed);
    }
    for (int k = first; k <= 20; ++k) spans[k - first] = k / 20.0;
    *count = needed;
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_select_span(const quarvel_options* options, int64_t n, int p, const double* x,
                                                     const double* y, const double* weights, const double* spans,
                                                     int64_t count, int criterion, quarvel_span_score* scores,
                                                     int64_t* best) {
  return quarvel::api::guarded([&]() -> int {
    if (spans == nullptr && count > 0) return fail(QUARVEL_NULL_ARGUMENT, "spans is null");
    if (scores == nullptr && count > 0) return fail(QUARVEL_NULL_ARGUMENT, "scores is null");
    if (best == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "best is null");
    if (count < 1) return fail(QUARVEL_BAD_POINT_COUNT, "count = %lld: at least one candidate span is needed",
                               (long long)count);
    if (criterion != QUARVEL_CRITERION_AICC && criterion != QUARVEL_CRITERION_GCV)
      return fail(QUARVEL_BAD_ARGUMENT, "criterion %d is not QUARVEL_CRITERION_AICC (0) or QUARVEL_CRITERION_GCV (1)",
                  criterion);
    quarvel_options o;
    int status = quarvel::api::read_options(options, o);
    if (status != QUARVEL_OK) return status;
    if (o.statistics != nullptr && std::string(o.statistics) == "none")
      return fail(QUARVEL_NOT_COMPUTED, "span scores need statistics: statistics is \"none\"");
    for (int64_t c = 0; c < count; ++c)
      if (!(std::isfinite(spans[c]) && spans[c] > 0))
        return fail(QUARVEL_BAD_OPTION, "spans[%lld] = %s is not in (0, +inf)", (long long)c, show(spans[c]).c_str());
    std::vector<quarvel_span_score> rows(static_cast<std::size_t>(count));
    // The progress total: the sum of the candidates' fits' totals (each
    // estimated as quarvel_fit estimates its own), fixed before the first.
    selection_progress progress{o.progress, o.progress_user, 0.0, 0.0};
    std::vector<double> totals(static_cast<std::size_t>(count), 1.0);
    if (progress.callback != nullptr && p >= 1 && p <= QUARVEL_MAX_PREDICTORS) {
      for (int64_t c = 0; c < count; ++c) {
        quarvel_options candidate = o;
        candidate.span = spans[c];
        if (quarvel::api::check_options(candidate, p) == QUARVEL_OK)
          totals[static_cast<std::size_t>(c)] = quarvel::api::fit_progress_plan(candidate, n, p).total;
      }
    }
    for (double t : totals) progress.total += t;
    for (int64_t c = 0; c < count; ++c) {
      quarvel_options candidate = o;
      candidate.span = spans[c];
      if (progress.callback != nullptr) {
        candidate.progress = candidate_progress;
        candidate.progress_user = &progress;
      }
      quarvel_model* fitted = nullptr;
      status = quarvel::api::fit(&candidate, n, p, x, y, weights, &fitted, progress.callback != nullptr);
      if (status == QUARVEL_CANCELLED) return fail(QUARVEL_CANCELLED, "cancelled by the progress callback");
      if (status != QUARVEL_OK) {
        const std::string reason = quarvel_last_error();
        return fail(status, "spans[%lld] = %s: %s", (long long)c, show(spans[c]).c_str(), reason.c_str());
      }
      std::unique_ptr<quarvel_model, model_deleter> owner(fitted);
      rows[static_cast<std::size_t>(c)] = score(*fitted, spans[c]);
      progress.before += totals[static_cast<std::size_t>(c)];
    }
    // The smallest criterion; on a tie the larger span.
    int64_t chosen = 0;
    auto value = [&](int64_t c) {
      const quarvel_span_score& s = rows[static_cast<std::size_t>(c)];
      return criterion == QUARVEL_CRITERION_GCV ? s.gcv : s.aicc;
    };
    for (int64_t c = 1; c < count; ++c) {
      const double v = value(c), w = value(chosen);
      if (v < w || (v == w && spans[c] > spans[chosen]) || (std::isnan(w) && !std::isnan(v))) chosen = c;
    }
    std::copy(rows.begin(), rows.end(), scores);
    *best = chosen;
    return QUARVEL_OK;
  });
}
