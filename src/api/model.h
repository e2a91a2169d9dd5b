// The model API's internal side: the fitted model behind the opaque handle,
// the per-thread reason of the last failure, and the helpers the exported
// functions share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/parallel.h"
#include "front/fit_record.h"
#include "localfit/operator_maps.h"
#include "quarvel_model.h"

// A fitted model.  Its fit is immutable once quarvel_fit or
// quarvel_model_load has returned it: every later call only reads it, so
// that any number of threads may predict from it at once.  The one field a
// call may change is `threads`, which no result depends on.
struct quarvel_model {
  // The fit: private copies of the data and prior weights, the options (as
  // the library's own string constants), the saved tree and the outputs.
  quarvel::fit_record record;
  // The options as used: trace decided, the call-only fields (threads,
  // progress) cleared; quarvel_model_options reports `threads` from the
  // field below.
  quarvel_options options{};
  // The bounding box of the fit in scaled coordinates, per predictor in the
  // given order: lower bounds box[0..p-1], upper bounds box[p..2p-1].
  std::vector<double> box;
  // Robustness passes were made (family "symmetric" with iterations > 0).
  bool robust = false;
  // The fit's method computed the operator diagonal.
  bool has_diagonal = false;
  // false for a model assembled from the parts of a fit over data held in
  // parts (quarvel_model_assemble): its record holds the options, the
  // scales, the tree and the statistics, and no observation (the record's
  // per-observation arrays are empty; n is the fit's count).  The responses'
  // and the weights' units are then kept here, where a model of its own
  // data finds them from the data.
  bool holds_data = true;
  int response_exponent = 0;
  int weight_exponent = 0;
  // Most threads a later call on the model may use (0: the library
  // chooses): the fit's setting, or a loaded model's 0, until
  // quarvel_model_set_threads changes it.  Atomic because it may change
  // while other threads predict; each call reads it once.
  std::atomic<int> threads{0};
};

namespace quarvel::api {

// Records the reason of a failure for quarvel_last_error (printf format) and
// returns `status`.
int fail(int status, const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// A double as the shortest of %.15g, %.16g and %.17g that reads back as the
// same value (so 0.75 shows as 0.75 and 0.1 as 0.1).
struct number_text {
  char text[32];
  const char* c_str() const { return text; }
};
number_text show(double value);

// The size of the options struct of version 1.0, which ended before
// `layout`: a caller built against that header passes it, and the fields it
// lacks keep their defaults.
constexpr std::size_t first_options_size = offsetof(quarvel_options, layout);

// Whether the library can use an options struct of `size` bytes: one of
// version 1.0, or at least the one it knows (a later version's).
bool usable_options_size(std::size_t size);

// Reads the caller's options (null: the defaults) into `out`, checking the
// struct's size.  Returns 0 or QUARVEL_BAD_OPTION (message set).
int read_options(const quarvel_options* options, quarvel_options& out);

// Checks the option values for p predictors in the order the header
// documents, up to the term count, and gives them the library's constant
// strings.  Returns 0 or the status of the first fault (message set).
int check_options(quarvel_options& o, int p);

// Checks n against the options: at least one observation, at most INT_MAX,
// and enough for the local polynomial and the scaling.  Returns 0 or
// QUARVEL_TOO_FEW_OBSERVATIONS (message set).
int check_observation_count(const quarvel_options& o, std::int64_t n, int p);

// The data checks of a fit, in the documented order: a NaN or infinity in
// x, y or weights (7), then a negative weight or all weights 0 (15).
// weights may be null; x is laid out as `layout` says (its messages name
// the caller's position in it).  The arrays are scanned in blocks on the
// threads of ctx's call, if it has several.  Returns 0 or the status
// (message set).
int check_data(fit_context& ctx, std::int64_t n, int p, const double* x, const double* y, const double* weights,
               int layout = QUARVEL_LAYOUT_PREDICTOR_MAJOR);

// The validated fit of quarvel_fit, for the API's own callers (span
// selection).  Every check of quarvel_fit; on success *model is the new
// model.  Does not catch exceptions.
int fit(const quarvel_options* options, std::int64_t n, int p, const double* x, const double* y,
        const double* weights, quarvel_model** model, bool report_progress);

// What the progress callback of a fit of n observations of p predictors
// under the checked options o is measured against (engine/parallel.h),
// estimated before the fit begins: total is the estimated number of local
// fits of the fit (the vertices of the tree, estimated from n, p, span and
// cell, or the n points of the direct surface; times the robustness passes
// and the pseudovalue fit), work the same in the units the engine counts
// (a local fit costs its observations and its neighbourhood's rows times the
// polynomial's terms; the surface's evaluation at the observations, the
// predictors' scaling) so that done moves with the time spent.
progress_plan fit_progress_plan(const quarvel_options& o, std::int64_t n, int p);

// Fills the fit record of a model-to-be from checked options and data:
// copies of x (laid out as o.layout says; the record's is predictor-major),
// y and the prior weights (all 1 when weights is null), the options as the
// library's constants; the copies on the threads of ctx's call.  The data
// must have passed check_data: the fit does not scan them again.
void setup_record(fit_context& ctx, const quarvel_options& o, std::int64_t n, int p, const double* x,
                  const double* y, const double* weights, quarvel::fit_record& r);

// The options of a record (the model's and the control's), from checked
// options for p predictors: what setup_record writes besides the data.
void record_options(const quarvel_options& o, int p, quarvel::fit_record& r);

// The typed form of a checked option's word (the checks admit only the
// words of its values; another is a fault of the library).
template <class Kind>
Kind typed_option(const char* word) {
  Kind value{};
  if (!parse_option(word, value)) throw std::logic_error("an option's word was not checked");
  return value;
}

// Completes a model whose record holds a fit: the options as used (trace
// decided), what the fit computed, and the bounding box.
void describe_fit(fit_context& ctx, quarvel_model& m);

// The settings of a call on a fitted model: the model's thread setting
// (read once, here), local fits in observation order, no progress.
call_settings model_settings(const quarvel_model& model);

// Whether the model's fit computed its statistics (statistics not "none").
bool has_statistics(const quarvel_model& model);

// Whether a fit of n observations whose delta1 is first_delta has residual
// degrees of freedom: delta1 above 1e-10 per observation.  Below it every
// local fit interpolates its neighbourhood, delta1 is rounding noise, and the
// fit's residual sd is NaN (the quotient of two rounding errors is no scale).
bool has_residual_df(double first_delta, std::int64_t n);

// Weighted residual sum of squares of a model: sum w_i r_i^2 with the prior
// weights and the residuals of the fit.
double weighted_rss(const quarvel_model& model);

// For a model assembled from parts (holds_data false): QUARVEL_NOT_COMPUTED
// with a reason saying that `what` needs the observations, which the model
// does not hold; QUARVEL_OK for a model of its own data.
int needs_data(const quarvel_model& model, const char* what);

// Completes a model without data whose record holds its options, counts,
// scales and tree: the options as used, what its fit computed, the box.
void describe_without_data(quarvel_model& m);

// Why a model without data cannot have the options (the surface, the
// statistics, the trace or extrapolation need the observations, the exact
// statistics and trace at least their operators), or null.
const char* refused_without_data(const quarvel_options& o, int n, bool operators);

// The values of a model assembled from parts at g points of its box
// (g * p doubles, predictor-major, in the data's units): its saved tree
// there, in the responses' units; and with se (g, may be null) their
// standard errors from the operator's factor the parts gave.
void predict_without_data(fit_context& ctx, const quarvel_model& model, int g, double* points, double* values,
                          double* se);

// Sets up the maps of a model without data (its record holds the options,
// counts and tree) for vertex maps of `terms` terms: the local model of the
// polynomial of the options, or of a lower degree, that has them.  false
// when none has.
bool start_maps_without_data(fit_context& ctx, const quarvel::fit_record& r, int terms, quarvel::operator_maps& maps);

// Whether a model holds the maps and the factor of its operator (a model
// assembled from parts: whether its parts gave them).
bool has_factor(const quarvel_model& model);

// Runs `body` (returning a status) and turns every exception into a status:
// std::bad_alloc into QUARVEL_NO_MEMORY (the reason says whether memory ran
// out or the engine's 32-bit work lengths were exceeded), anything else into
// QUARVEL_INTERNAL_FAILURE.  What the call allocated goes with its context
// and records, whichever way it ends.
int guarded_failure(const std::bad_alloc* out_of_memory);
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc& failure) {
    return guarded_failure(&failure);
  } catch (...) {
    return guarded_failure(nullptr);
  }
}

}  // namespace quarvel::api
