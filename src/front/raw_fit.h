// One fitting pass of the engine under a method key, and the saving of the
// fitted k-d tree.
#pragma once

#include "front/fit_record.h"

namespace quarvel {

// The seven method keys.
extern const char* const key_interpolate_none;
extern const char* const key_interpolate_exact;
extern const char* const key_interpolate_1approx;
extern const char* const key_interpolate_2approx;
extern const char* const key_direct_none;
extern const char* const key_direct_exact;
extern const char* const key_direct_approximate;

// Creates the engine vectors, runs the sequence the method key names with the
// n data points as points of evaluation, saves the tree under the
// interpolating keys and frees the vectors (also when an exception passes).
//   y, prior_weights, combined_weights (n); x (n x d, predictor-major, scaled
//   and ordered); term_degree (d); fitted (n, written); tree (written by the
//   interpolating keys); operator_diagonal (n, written by the keys that
//   compute it); trace, first_delta, second_delta (written by the statistics
//   keys; trace set to 0 first).
// Returns 0, or the status of the tree build or evaluation under
// "interpolate/none".
int raw_fit(const double* y, const double* x, const double* prior_weights, const double* combined_weights, int d,
            int n, double span, int degree, int nonparametric_count, const int* term_degree, int dropped_square_count,
            double span_cell, const char* method_key, double* fitted, saved_tree& tree, double* operator_diagonal,
            double& trace, double& first_delta, double& second_delta, int keep_operator);

}  // namespace quarvel
