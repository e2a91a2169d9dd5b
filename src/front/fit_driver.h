// Fitting a filled record: option checks, scaling and ordering of the
// predictors, the fitting passes (one per robustness iteration) and the
// residual statistics.
#pragma once

#include <vector>

#include "engine/sort.h"
#include "engine/status.h"
#include "front/fit_record.h"
#include "front/pass_model.h"
#include "front/raw_fit.h"

namespace quarvel {

// Settles the robustness passes and the trace mode, checks the inputs and the
// options, and fits, with the settings of ctx's call (its threads, its order
// of selection, its progress), reporting to its log.  Returns fit_ok or a
// status of 1 to 13 (engine/status.h; not 6, 9 or 10, which only the
// exported entry and the boundaries give); on a nonzero status no fitted
// value is written.  Throws std::bad_alloc when memory runs out.
int fit_model(fit_context& ctx, fit_record& record);

// The fit proper; `robustness_passes` resolved by fit_model.
int fit_driver(fit_context& ctx, fit_record& record, int robustness_passes);

// The solution maps of the first pass of the fit of `record` by `method`
// over data (the fit's responses, predictors and prior weights in its
// units) as the fit made them: rebuild_maps over the observations in the
// order the pass took them, the maps naming the observations by number.
void rebuild_pass_maps(fit_context& ctx, const fit_record& record, const engine_model& model, const pass_data& data,
                       fit_method method, operator_maps& maps);

// The method of a pass: the row of the method table that the surface, the
// statistics and the trace mode match, into `method`.  Returns 0, or 1
// (method unchanged) when no row matches (approximate statistics of an
// interpolated surface whose trace mode is still to be decided).
int choose_method_key(surface_kind surface, statistics_kind statistics, trace_kind trace_mode, fit_method& method);

// The 10 %-trimmed standard deviation of the n values of `column` (n >= 1),
// by which a fit divides a normalized predictor: the spread of the sorted
// values between the ceil(n / 10) lowest and as many highest, in units of a
// power of two near their size when its square would underflow or
// overflow.  The column is sorted by sort_ascending into a or b (n doubles
// each, `blocks` as there); *sorted, when not null, receives the one that
// holds the sorted values.
double trimmed_scale(fit_context& ctx, const double* column, std::size_t n, double* a, double* b, int blocks = 1,
                     const double** sorted = nullptr);

// The unit 2^e in which a fit takes predictors that it does not divide by
// their spreads (predictor_exponent of all of them).
double predictor_unit(const fit_inputs& in);

// The scales a fit of the data `in` divides its predictors by (its
// predictor_scales): with normalize != 0 and two or more predictors the
// trimmed standard deviation of each (0 where the fit refuses the data),
// otherwise the predictors' unit for all of them.
std::vector<double> predictor_scales_of(fit_context& ctx, const fit_inputs& in, int normalize);

// The equivalent number of parameters of a fit of n observations from its
// trace and delta1: 2 trace(L) + delta1 - n, which is trace(L'L).
double equivalent_parameters(double operator_trace, double first_delta, int n);

// The term count of the local polynomial: 1 for degree 0, d + 1 for degree 1,
// (d + 2)(d + 1)/2 less the dropped squares for degree 2.
int local_term_count(int d, int degree, int dropped_square_count);

// Whether n observations suffice: the neighbourhood min(n, floor(n * span))
// holds at least as many points as the local polynomial has terms and, when
// two or more predictors are scaled, the trimmed standard deviation has a
// positive divisor.
bool enough_observations(int n, int p, double span, int degree, int dropped_square_count, int normalize);

}  // namespace quarvel
