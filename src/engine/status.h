// The statuses of the library, one enumeration from the engine's routines
// to the C boundary.  Their numbers are the public ones: the status the
// exported entry writes to its error argument (include/quarvel.h; 1 to 13)
// and the model API's QUARVEL_* constants (include/quarvel_model.h), to
// which api/errors.cpp ties every one of them.
#pragma once

namespace quarvel {

enum status_code : int {
  fit_ok = 0,
  status_degree_one_dropped_square = 1,        // degree 1 with a dropped square
  status_single_predictor_dropped_square = 2,  // p = 1 with a dropped square
  status_all_parametric = 3,                   // every predictor conditionally parametric (also p = 0)
  status_bad_predictor_count = 4,              // p negative or above 8
  status_too_few_observations = 5,             // n < 1, or too few to fit or to scale
  status_bad_new_point_count = 6,              // m negative or not a count
  status_not_finite = 7,                       // x, y or a prior weight not a finite number (or a weight < 0)
  status_zero_scale = 8,                       // p >= 2 and a predictor's trimmed spread is 0
  status_no_memory = 9,                        // memory could not be allocated
  status_null_argument = 10,                   // a required address is null
  status_bad_option = 11,                      // an option outside its recognised values or range
  status_internal_failure = 12,                // an unexpected internal failure
  status_not_representable = 13,               // a fitted value, or a scaled predictor, is too large for a double
  // The model API's own.
  status_cancelled = 14,           // the progress callback asked to stop
  status_bad_weights = 15,         // a negative weight, or every weight 0
  status_bad_argument = 16,        // an argument outside its range
  status_not_computed = 17,        // the model does not hold what was asked
  status_not_comparable = 18,      // two fits that cannot be compared
  status_buffer_too_small = 19,    // a caller's buffer too small for a saved model
  status_not_a_model = 20,         // bytes that are not a saved model
  status_unsupported_format = 21,  // a saved format this library cannot read
  status_corrupt_model = 22,       // a saved model truncated or damaged
};

}  // namespace quarvel
