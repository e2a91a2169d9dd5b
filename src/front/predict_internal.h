// The routines beneath predict; x and points are the ordered, scaled copies
// (predictor-major), arrays 0-based here.
#pragma once

#include <vector>

#include "front/fit_record.h"
#include "front/pass_model.h"

namespace quarvel {

// The fit's predictors scaled and ordered in one copy (n x p,
// predictor-major): column k is predictor order[k] divided by its scale.
// Made on the threads of ctx's call.
zeroed_array<double> scaled_ordered_predictors(fit_context& ctx, const fit_record& record,
                                               const std::vector<int>& order);

// Evaluates a saved tree at the m points, in ctx's engine vectors (released
// afterwards).  A saved tree that cannot be restored gives NaN values.
void predict_interpolated(fit_context& ctx, const saved_tree& tree, int m, const double* points, double* values);

// The variances over sigma^2 (m) of the interpolated surface at the points,
// sum_j L(q, j)^2 / w_j with the prior weights, from the operator of the
// record's first pass: its kept maps, or maps made again from its data (as
// that pass made them), and the factor R, formed once.  prior_weights: the
// prior weights in the units the fit took them (weight_exponent).
void interpolated_variances(fit_context& ctx, const fit_record& record, const engine_model& model,
                            const double* prior_weights, int m, const double* points, double* variances);

// Direct local fits at the m points into values.  Without variances (null)
// from the combined weights; with them, the values and sum_j L(q, j)^2 / w_j
// from the prior weights, and then, when the combined weights are another
// array than the prior weights (a robust fit), the values again from the
// combined weights.
void predict_direct(fit_context& ctx, const engine_model& model, const pass_data& data, int m, const double* points,
                    double* values, double* variances);

// The prediction proper, from the record's fields, with the settings of
// ctx's call; local_fits: by local fits at the points whatever the record's
// surface.
void predict_driver(fit_context& ctx, const fit_record& record, double* new_points, int m, int standard_errors_wanted,
                    double* values, double* standard_errors, bool local_fits = false);

}  // namespace quarvel
