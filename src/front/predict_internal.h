// The routines beneath predict; x and points are the ordered, scaled copies
// (predictor-major), arrays 0-based here.
#pragma once

#include "front/fit_record.h"

namespace quarvel {

// Evaluates a saved tree at the m points.  A saved tree that cannot be
// restored gives NaN values.
int predict_interpolated(const saved_tree& tree, int m, const double* points, double* values);

// The m x n operator matrix (leading dimension m) of the interpolated surface
// at the points, from a tree rebuilt from the data with the kept operator.
int predict_interpolated_errors(const double* y, const double* x, const double* points, const double* prior_weights,
                                double span, int degree, int nonparametric_count, const int* term_degree,
                                int dropped_square_count, double span_cell, int p, int n, int m,
                                double* operator_matrix);

// Direct local fits at the m points.
int predict_direct(const double* y, const double* x, const double* points, const double* combined_weights,
                   double span, int degree, int nonparametric_count, const int* term_degree,
                   int dropped_square_count, int p, int n, int m, double* values);

// Direct local fits with the operator matrix: rows from the prior weights,
// values from the combined weights when the family is not gaussian.
int predict_direct_with_errors(const double* y, const double* x, const double* points, const double* prior_weights,
                               const double* combined_weights, int gaussian, double span, int degree,
                               int nonparametric_count, const int* term_degree, int dropped_square_count, int p,
                               int n, int m, double* values, double* operator_matrix);

// The prediction proper, from the record's fields.
int predict_driver(const fit_record& record, double* new_points, int m, int standard_errors_wanted, double* values,
                   double* standard_errors);

}  // namespace quarvel
