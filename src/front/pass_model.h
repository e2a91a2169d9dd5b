// The model of a fit as the engine takes it, which a fit and the predictions
// from it set up alike: the order of the predictors, the engine's local
// model, the data of a pass, and the units in which data of extreme
// magnitude are fitted.
#pragma once

#include <cstddef>
#include <vector>

#include "front/fit_record.h"

namespace quarvel {

// The local model as the engine takes it, for a fit and for the predictions
// from it: d ordered predictors (the nonparametric ones first), n
// observations, the span, the degree, the per-position term degree (d), the
// number of dropped squares and the leaf fraction span * cell of the tree.
struct engine_model {
  int d = 0;
  int n = 0;
  double span = 0.0;
  int degree = 0;
  int nonparametric_count = 0;
  const int* term_degree = nullptr;
  int dropped_square_count = 0;
  double span_cell = 0.0;
  kernel_kind kernel = kernel_kind::tricube;
};

// Lays out ctx's engine vectors for `model` (with room for the per-vertex
// operator when keep_operator != 0) and sets the leaf fraction.  Throws
// std::bad_alloc as engine_workspace does.
void set_up_engine(fit_context& ctx, const engine_model& model, int keep_operator);

// The data of a pass, arrays 0-based: y, prior_weights, combined_weights (n);
// x (n x d, predictor-major, scaled and ordered).
struct pass_data {
  const double* y = nullptr;
  const double* x = nullptr;
  const double* prior_weights = nullptr;
  const double* combined_weights = nullptr;
};

// The order in which a fit hands its predictors to the engine: the
// nonparametric ones first in their given order, the conditionally
// parametric ones at the back in reverse order; with the per-position term
// degree (2, or 1 when the square is dropped) and the flag sums.
struct predictor_ordering {
  std::vector<int> order;        // order[k]: the predictor (0-based) at position k
  std::vector<int> term_degree;  // per position
  int nonparametric_count = 0;
  int dropped_square_count = 0;
  int parametric_sum = 0;
};
predictor_ordering order_predictors(const model_options& options, int p);

// Whether an order puts every predictor at its own position (no parametric
// predictor): the ordered copy of a matrix would be the matrix itself.
bool in_given_order(const std::vector<int>& order);

// The engine's model of a record's fit with the predictors in `ordering`
// (which must outlive it: the model points to its term degrees).
engine_model engine_model_of(const fit_record& record, const predictor_ordering& ordering);

// Data of extreme magnitude are fitted in units of a power of two, which
// divides them exactly: the fit is invariant to the units of the predictors
// and linear in the responses, and in these units no distance, sum of
// squares or product of the fit overflows or underflows.  At ordinary
// magnitudes the exponent is 0 and nothing is divided.
//
// The exponent e (units of 2^e) for predictors that are not divided by their
// trimmed spread, one for all of them so that distances keep their metric:
// 0 while the largest spread (largest less smallest value) of the n * p
// values (predictor-major) lies within 2^-64..2^64; else that of the
// largest spread of a predictor's central 80 % (0 when it lies within
// 2^-64..2^64), so that one far value leaves the others' distances as they
// are; else (most values tied) the exponent of the largest spread (of the
// largest magnitude when every spread is 0).
int predictor_exponent(const double* x, std::size_t n, int p);
// The exponent e (units of 2^e) for the n responses: 0 while the largest
// magnitude lies within 2^-400..2^401; below, its exponent; above, its
// exponent less 400 (the largest then lies in [2^400, 2^401)).  The
// magnitudes are scanned on the threads of ctx's call.
int response_exponent(fit_context& ctx, const double* y, std::size_t n);
// The exponent e (units of 4^e) for the n prior weights: the largest weight
// over 4^e lies in [1, 4) (0 when every weight is 0).  Root weights are
// square roots, so weights in units of a power of four give root weights in
// units of a power of two: the local fits, the robustness weights and the
// pseudovalues of weights in these units are those of the weights
// themselves, bit for bit, wherever neither underflows nor overflows; the
// residual scale in these units is that of the weights times 2^-e.  The
// weights are scanned on the threads of ctx's call.
int weight_exponent(fit_context& ctx, const double* w, std::size_t n);
// A value v of a fit in units of 2^e, back in the responses' units: v * 2^e,
// or the largest double with v's sign when the product exceeds it by no more
// than rounding (2^-40 relative), as fits of responses at the largest
// double do; beyond that an infinity.
double to_response_units(double v, int e);

}  // namespace quarvel
