// The routines beneath predict; x and points are the ordered, scaled copies
// (predictor-major), arrays 0-based here.
#pragma once

#include <vector>

#include "front/fit_record.h"
#include "front/pass_model.h"

namespace quarvel {

// The fit's predictors scaled and ordered in one copy (n x p,
// predictor-major): column k is predictor order[k] divided by its scale.
zeroed_array<double> scaled_ordered_predictors(const fit_record& record, const std::vector<int>& order);

// Evaluates a saved tree at the m points.  A saved tree that cannot be
// restored gives NaN values.
int predict_interpolated(const saved_tree& tree, int m, const double* points, double* values);

// The m x n operator matrix (leading dimension m) of the interpolated surface
// at the points, from a tree rebuilt from the data and the prior weights with
// the kept operator.
int predict_interpolated_errors(const engine_model& model, const pass_data& data, int m, const double* points,
                                double* operator_matrix);

// Direct local fits at the m points into values.  Without operator_matrix
// (null) from the combined weights; with it, the m x n operator matrix and
// the values from the prior weights, and then, when the combined weights are
// another array than the prior weights (a robust fit), the values again from
// the combined weights.
int predict_direct(const engine_model& model, const pass_data& data, int m, const double* points, double* values,
                   double* operator_matrix);

// The prediction proper, from the record's fields.
int predict_driver(const fit_record& record, double* new_points, int m, int standard_errors_wanted, double* values,
                   double* standard_errors);

}  // namespace quarvel
