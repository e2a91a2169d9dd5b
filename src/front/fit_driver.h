// Fitting a filled record: option checks, scaling and ordering of the
// predictors, the fitting passes (one per robustness iteration) and the
// residual statistics.
#pragma once

#include <vector>

#include "front/fit_record.h"
#include "front/pass_model.h"
#include "front/raw_fit.h"

namespace quarvel {

// Statuses of fit_model (and of the exported entry, which adds 6, 9 and 10).
enum fit_status : int {
  fit_ok = 0,
  status_degree_one_dropped_square = 1,  // degree 1 with a dropped square
  status_single_predictor_dropped_square = 2,  // p = 1 with a dropped square
  status_all_parametric = 3,            // every predictor conditionally parametric (also p = 0)
  status_bad_predictor_count = 4,       // p negative or above 8
  status_too_few_observations = 5,      // n < 1, or too few to fit or to scale
  status_bad_new_point_count = 6,       // m negative or not a count (entry only)
  status_not_finite = 7,                // x, y or a prior weight not a finite number (or a weight < 0)
  status_zero_scale = 8,                // p >= 2 and a predictor's trimmed spread is 0
  status_no_memory = 9,                 // memory could not be allocated
  status_null_argument = 10,            // a required address is null (entry only)
  status_bad_option = 11,               // an option outside its recognised values or range
  status_internal_failure = 12,         // an unexpected internal failure
  status_not_representable = 13,        // a fitted value, or a scaled predictor, is too large for a double
};

// Settles the robustness passes and the trace mode, checks the inputs and the
// options, and fits.  Returns a fit_status; on a nonzero status no fitted
// value is written.  Throws std::bad_alloc when memory runs out.
int fit_model(fit_record& record);

// The fit proper; `robustness_passes` resolved by fit_model.
int fit_driver(fit_record& record, int robustness_passes);

// The solution maps of the first pass of the fit of `record` by `method`
// over data (the fit's responses, predictors and prior weights in its
// units) as the fit made them: rebuild_maps over the observations in the
// order the pass took them, the maps naming the observations by number.
void rebuild_pass_maps(const fit_record& record, const engine_model& model, const pass_data& data, fit_method method,
                       operator_maps& maps);

// The method of a pass: the first matching row of the key table into
// `method`.  Returns 0, or 1 (method unchanged) when no row matches.
int choose_method_key(const char* surface, const char* statistics, const char* trace_mode, fit_method& method);

// qsort comparison of two doubles, ascending.
int compare_doubles(const void* a, const void* b);

// The n values of `column` in ascending order, the order that qsort with
// compare_doubles gives (values that compare equal are equal, -0 and +0
// aside, whose order no sum of the scaling can tell), written into one of the
// two n-double arrays a and b; returns the one that holds them.  column is
// not changed.  A long column of numbers is sorted by the bits of its values,
// eight bits a pass from the lowest (a stable LSD radix sort: each pass keeps
// the order of the previous one among equal digits), in a few passes over
// the data instead of n log n comparisons; a pass whose digit is the same for
// every value is skipped.  A column with a NaN, which has no place in the
// order, goes to qsort; a short one to std::sort.  With blocks > 1 the
// column is cut into that many consecutive blocks (fewer when a block would
// be shorter than a radix sort is worth), each sorted by radix passes, and
// the sorted blocks are merged, each block of the result on a thread of its
// own (engine/blocks.h).  Values of equal keys have equal bits, so the
// result is the same for every block count.
const double* sort_ascending(const double* column, std::size_t n, double* a, double* b, int blocks = 1);

// The observations in ascending order of the n values of `column` (numbers,
// no NaN), equal values in observation order: order[s] (0-based) is the
// observation at position s, and sorted[s] its value.  That order is the
// only one of its kind, so any way of finding it gives it: the values are
// dealt into buckets of equal width between the least and the largest (a
// bucket's values all lie below the next bucket's), and each bucket is
// sorted by value, then by observation.
void sort_order(const double* column, std::size_t n, int* order, double* sorted);

// The 10 %-trimmed standard deviation of the n values of `column` (n >= 1),
// by which a fit divides a normalized predictor: the spread of the sorted
// values between the ceil(n / 10) lowest and as many highest, in units of a
// power of two near their size when its square would underflow or
// overflow.  The column is sorted by sort_ascending into a or b (n doubles
// each, `blocks` as there); *sorted, when not null, receives the one that
// holds the sorted values.
double trimmed_scale(const double* column, std::size_t n, double* a, double* b, int blocks = 1,
                     const double** sorted = nullptr);

// The unit 2^e in which a fit takes predictors that it does not divide by
// their spreads (predictor_exponent of all of them).
double predictor_unit(const fit_inputs& in);

// The scales a fit of the data `in` divides its predictors by (its
// predictor_scales): with normalize != 0 and two or more predictors the
// trimmed standard deviation of each (0 where the fit refuses the data),
// otherwise the predictors' unit for all of them.
std::vector<double> predictor_scales_of(const fit_inputs& in, int normalize);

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
