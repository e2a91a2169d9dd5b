// The front end's calls as the exported entry makes them, each with a
// context of its own (the record's threads and order of selection, no
// progress), for the tests that need nothing more of the call's context.
// Tests that read a call's diagnostics or change its thresholds make the
// context themselves and pass it.
#pragma once

#include "engine/context.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"

namespace quarvel {

inline void model_setup(const double* x, const double* y, int n, int p, fit_record& record) {
  fit_context ctx;
  model_setup(ctx, x, y, n, p, record);
}

inline int fit_model(fit_record& record) {
  fit_context ctx(record_settings(record));
  return fit_model(ctx, record);
}

inline void predict(double* new_points, int m, const fit_record& record, prediction_record& prediction,
                    int standard_errors_wanted) {
  fit_context ctx(record_settings(record));
  predict(ctx, new_points, m, record, prediction, standard_errors_wanted);
}

}  // namespace quarvel
