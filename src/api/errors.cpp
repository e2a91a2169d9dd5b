// Statuses, their texts and the per-thread reason of the last failure.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "api/model.h"
#include "engine/status.h"
#include "engine/workspace.h"
#include "localfit/operator_products.h"

namespace quarvel::api {

namespace {

// The library's statuses are the public numbers.
static_assert(fit_ok == QUARVEL_OK);
static_assert(status_degree_one_dropped_square == QUARVEL_DEGREE_ONE_DROPPED_SQUARE);
static_assert(status_single_predictor_dropped_square == QUARVEL_ONE_PREDICTOR_DROPPED_SQUARE);
static_assert(status_all_parametric == QUARVEL_ALL_PARAMETRIC);
static_assert(status_bad_predictor_count == QUARVEL_BAD_PREDICTOR_COUNT);
static_assert(status_too_few_observations == QUARVEL_TOO_FEW_OBSERVATIONS);
static_assert(status_bad_new_point_count == QUARVEL_BAD_POINT_COUNT);
static_assert(status_not_finite == QUARVEL_NOT_FINITE);
static_assert(status_zero_scale == QUARVEL_ZERO_SCALE);
static_assert(status_no_memory == QUARVEL_NO_MEMORY);
static_assert(status_null_argument == QUARVEL_NULL_ARGUMENT);
static_assert(status_bad_option == QUARVEL_BAD_OPTION);
static_assert(status_internal_failure == QUARVEL_INTERNAL_FAILURE);
static_assert(status_not_representable == QUARVEL_NOT_REPRESENTABLE);
static_assert(status_cancelled == QUARVEL_CANCELLED);
static_assert(status_bad_weights == QUARVEL_BAD_WEIGHTS);
static_assert(status_bad_argument == QUARVEL_BAD_ARGUMENT);
static_assert(status_not_computed == QUARVEL_NOT_COMPUTED);
static_assert(status_not_comparable == QUARVEL_NOT_COMPARABLE);
static_assert(status_buffer_too_small == QUARVEL_BUFFER_TOO_SMALL);
static_assert(status_not_a_model == QUARVEL_NOT_A_MODEL);
static_assert(status_unsupported_format == QUARVEL_UNSUPPORTED_FORMAT);
static_assert(status_corrupt_model == QUARVEL_CORRUPT_MODEL);

// The reason of the most recent failure on this thread.  A fixed buffer, so
// that recording a reason never allocates (it must work when memory is out).
thread_local char last_error_text[512] = "";

}  // namespace

// Returns the status it was given, so a caller can record the reason and leave in one statement.
// Text beyond 511 characters is cut, and the terminator is always written. No argument may point
// into last_error_text, so the result of quarvel_last_error must not be passed back in: vsnprintf
// would read the buffer it is writing.
int fail(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(last_error_text, sizeof last_error_text, format, args);
  va_end(args);
  return status;
}

int guarded_failure(const std::bad_alloc* out_of_memory) {
  if (const auto* large = dynamic_cast<const request_too_large*>(out_of_memory))
    return fail(QUARVEL_NO_MEMORY, "%s", large->text);
  if (dynamic_cast<const work_length_error*>(out_of_memory) != nullptr)
    return fail(QUARVEL_NO_MEMORY,
                "n is too large for p: a table of the engine's work vectors would start beyond index %d "
                "(README.md lists the largest n per p)",
                std::numeric_limits<int>::max());
  if (out_of_memory != nullptr) return fail(QUARVEL_NO_MEMORY, "memory could not be allocated");
  return fail(QUARVEL_INTERNAL_FAILURE, "an unexpected internal failure");
}

// Tries 15, 16 and then 17 significant digits and keeps the first text that reads back as the same
// double. 0.1 stops at 15 as "0.1"; 0.1 + 0.2 reads back as 0.3 at 15 and 16, so it becomes
// "0.30000000000000004".
number_text show(double value) {
  number_text out;
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(out.text, sizeof out.text, "%.*g", digits, value);
    // 17 digits are enough for any finite double, so the last round needs no reading back. It also
    // ends the loop for NaN, which never equals itself.
    if (digits == 17 || std::strtod(out.text, nullptr) == value) break;
  }
  return out;
}

}  // namespace quarvel::api

// The texts are string literals: the caller must not free them, and they stay valid across later
// calls. This gives the general meaning of a status and leaves the recorded reason alone.
extern "C" QUARVEL_MODEL_API const char* quarvel_status_message(int status) {
  switch (status) {
    case QUARVEL_OK: return "success";
    case QUARVEL_DEGREE_ONE_DROPPED_SQUARE: return "a squared term is dropped from a local line (degree 1)";
    case QUARVEL_ONE_PREDICTOR_DROPPED_SQUARE: return "a squared term is dropped with a single predictor";
    case QUARVEL_ALL_PARAMETRIC: return "every predictor is conditionally parametric: nothing to smooth over";
    case QUARVEL_BAD_PREDICTOR_COUNT: return "the number of predictors is not in 1..8";
    case QUARVEL_TOO_FEW_OBSERVATIONS: return "too few observations, or too many";
    case QUARVEL_BAD_POINT_COUNT: return "the number of points is negative or too large";
    case QUARVEL_NOT_FINITE: return "a value is NaN or infinite";
    case QUARVEL_ZERO_SCALE: return "a predictor has a trimmed spread of 0 and cannot be normalized";
    case QUARVEL_NO_MEMORY: return "memory could not be allocated";
    case QUARVEL_NULL_ARGUMENT: return "a required address is null";
    case QUARVEL_BAD_OPTION: return "an option is outside its values or range";
    case QUARVEL_INTERNAL_FAILURE: return "an unexpected internal failure";
    case QUARVEL_NOT_REPRESENTABLE: return "a result cannot be represented in double precision";
    case QUARVEL_CANCELLED: return "cancelled by the progress callback";
    case QUARVEL_BAD_WEIGHTS: return "a weight is negative, or every weight is 0";
    case QUARVEL_BAD_ARGUMENT: return "an argument is outside its range";
    case QUARVEL_NOT_COMPUTED: return "the model does not hold what was asked";
    case QUARVEL_NOT_COMPARABLE: return "the two fits cannot be compared";
    case QUARVEL_BUFFER_TOO_SMALL: return "the buffer is too small";
    case QUARVEL_NOT_A_MODEL: return "the bytes are not a saved quarvel model";
    case QUARVEL_UNSUPPORTED_FORMAT: return "the saved model's format version cannot be read";
    case QUARVEL_CORRUPT_MODEL: return "the saved model is truncated or damaged";
    default: return "unknown status";
  }
}

// The pointer leads to the calling thread's own buffer, which the next fail on that thread
// overwrites. Copy the text to keep it longer, or to use it after the thread has ended.
extern "C" QUARVEL_MODEL_API const char* quarvel_last_error(void) { return quarvel::api::last_error_text; }

extern "C" QUARVEL_MODEL_API const char* quarvel_version(void) { return QUARVEL_MODEL_VERSION_STRING; }
