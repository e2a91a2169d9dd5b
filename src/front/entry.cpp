#include "front/entry.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "engine/context.h"
#include "engine/zeroed_array.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"
#include "quarvel.h"

namespace quarvel {

int library_entry(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/) { return 1; }

namespace {

// A count argument converted by truncation toward zero, or nothing when the
// double is not a finite number within the int range.
bool to_count(double value, int& count) {
  if (!std::isfinite(value)) return false;
  const double t = std::trunc(value);
  if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max()))
    return false;
  count = static_cast<int>(t);
  return true;
}

// The arguments of one call of the entry that the smoothing reads or writes:
// the observations and their counts, the output arrays, the new points and
// their count, the degree flag.
struct entry_call {
  const double* x;
  const double* y;
  const double* n;
  const double* p;
  double* fitted;
  double* predicted;
  double* new_points;
  const double* m;
  const double* degree;
};

// The smoothing job of one call; returns its status.  Writes the host's
// output arrays only once everything has succeeded.  The job runs on the
// caller's thread alone (its context's settings, below); everything it
// allocates goes with its context and records.
int smooth(const entry_call& call) {
  const double *x = call.x, *y = call.y, *n_arg = call.n, *p_arg = call.p, *m_arg = call.m, *degree_arg = call.degree;
  double *fitted = call.fitted, *predicted = call.predicted, *new_points = call.new_points;
  if (n_arg == nullptr || p_arg == nullptr || m_arg == nullptr || degree_arg == nullptr) return status_null_argument;
  int n = 0, p = 0, m = 0;
  const bool n_ok = to_count(*n_arg, n);
  const bool p_ok = to_count(*p_arg, p);
  const bool m_ok = to_count(*m_arg, m);
  // An array may be null only when its count is a valid 0.
  auto count_is_zero = [](bool ok, long long count) { return ok && count == 0; };
  const long long nx = static_cast<long long>(n) * p, mx = static_cast<long long>(m) * p;
  if ((x == nullptr && !count_is_zero(n_ok && p_ok, nx)) || (y == nullptr && !count_is_zero(n_ok, n)) ||
      (fitted == nullptr && !count_is_zero(n_ok, n)) || (predicted == nullptr && !count_is_zero(m_ok, m)) ||
      (new_points == nullptr && !count_is_zero(m_ok && p_ok, mx)))
    return status_null_argument;
  if (!p_ok || p < 0 || p > max_predictors) return status_bad_predictor_count;
  // No predictor: nothing to smooth over.
  if (p == 0) return status_all_parametric;
  if (!n_ok || !enough_observations(n, p, model_options{}.span, 1, 0, 1)) return status_too_few_observations;
  if (!m_ok || m < 0) return status_bad_new_point_count;
  // The degree flag has no effect whatever it holds; it is only read.
  static_cast<void>(*degree_arg);

  const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m),
                    up = static_cast<std::size_t>(p);

  // Each local fit lists its neighbourhood in observation order (found
  // along the predictor for one predictor) and forms its design in runs of
  // rows: the arithmetic that reads memory in order.  All of it runs on the
  // caller's thread.
  call_settings settings;
  settings.threads = 1;
  settings.independent_fits = true;
  fit_context ctx(settings);
  fit_record record;
  model_setup(ctx, x, y, n, p, record);
  record.model.degree = 1;
  record.control.independent_fits = 1;
  record.control.threads = 1;
  const int status = fit_model(ctx, record);
  if (status != fit_ok) return status;

  // The prediction scales a private copy of the new points; the host's array
  // receives the scaled coordinates only when the whole call succeeds.
  zeroed_array<double> points(um * up, zeroed_array<double>::whole);
  if (um * up > 0) std::memcpy(points.data(), new_points, um * up * sizeof(double));
  prediction_record prediction;
  predict(ctx, points.data(), m, record, prediction, 0);

  std::memcpy(fitted, record.outputs.fitted.data(), un * sizeof(double));
  if (m > 0) {
    std::memcpy(predicted, prediction.values.data(), um * sizeof(double));
    // A single predictor is not scaled: its coordinates go back exactly as
    // the host passed them (a division by the unit scale would still quiet a
    // signalling NaN).
    if (p >= 2) std::memcpy(new_points, points.data(), um * up * sizeof(double));
  }
  return fit_ok;
}

}  // namespace

}  // namespace quarvel

extern "C" QUARVEL_API int quarveldll(const double* x, const double* y, const double* n, const double* p,
                                      double* fitted, double* predicted, double* new_points, const double* m,
                                      const void* /*unused9*/, const double* degree, const void* /*unused11*/,
                                      double* error) {
  if (error == nullptr) return 0;
  int status = quarvel::status_internal_failure;
  try {
    status = quarvel::smooth(quarvel::entry_call{x, y, n, p, fitted, predicted, new_points, m, degree});
  } catch (const std::bad_alloc&) {
    status = quarvel::status_no_memory;
  } catch (...) {
    status = quarvel::status_internal_failure;
  }
  // Nothing of the call stays allocated, not even kept for reuse: the
  // call's context released the rest when it went.
  quarvel::large_memory::release_kept();
  if (status != 0) *error = static_cast<double>(status);
  return 0;
}
