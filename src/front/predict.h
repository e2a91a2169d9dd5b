// Prediction from a fitted record at new points, with optional standard
// errors.
#pragma once

#include <vector>

#include "front/fit_record.h"

namespace quarvel {

struct prediction_record {
  large_vector<double> values;           // m
  large_vector<double> standard_errors;  // m when requested, else empty
  double residual_sd = 0;
  double lookup_df = 0;  // first_delta^2 / second_delta of the fit
};

// Evaluates the fitted surface of `record` at the m new points (m * p,
// predictor-major), which are divided in place by the predictor scales.
// The record is only read: predictions from one record repeat bitwise.
// Runs with the settings of ctx's call and reports to its log.
void predict(fit_context& ctx, double* new_points, int m, const fit_record& record, prediction_record& prediction,
             int standard_errors_wanted);

// predict by local fits at the points whatever the record's surface: the
// values the direct surface gives there (the combined weights of the fit's
// last pass), with standard errors from the fits' operator rows (the prior
// weights).
void predict_local(fit_context& ctx, double* new_points, int m, const fit_record& record,
                   prediction_record& prediction, int standard_errors_wanted);

// Frees the prediction's arrays.
void prediction_release(prediction_record& prediction);

}  // namespace quarvel
