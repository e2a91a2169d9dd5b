// Turns an arbitrary byte string into one call of the exported entry and
// checks what the entry promises about it.  Shared by the fuzzer and by the
// test that replays the inputs the fuzzer has kept, so a saved input means the
// same call in both.
//
// Independent of GoogleTest: the fuzzer links it without the test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::testing {

// Upper bounds on the work of one decoded call, so that any input runs in
// milliseconds: small counts are reduced below them, and the hostile counts
// lie outside the int range (or below 1), where the entry must refuse them
// without reading any array.  The cost of a fit grows with the 2^p corners
// of every cell, so the bound on n falls with p; with up to 4 predictors it
// still reaches past 500 observations, where the trace is approximated.
constexpr int max_decoded_observations = 1000;
constexpr int max_decoded_new_points = 64;
// The bound on n for p predictors (p outside 1..8 reads no array).
int max_decoded_observations_for(int p);

// One call of the entry: every argument as the host passes it.  The arrays
// hold as many elements as the truncated counts ask for (none for counts the
// entry must refuse); a null flag passes a null address instead.
struct entry_call {
  double n = 0, p = 0, m = 0, degree = 1, error_preset = 0;
  std::vector<double> x, y, new_points;
  std::size_t fitted_length = 0, predicted_length = 0;
  bool null_x = false, null_y = false, null_fitted = false, null_predicted = false, null_new_points = false;
  bool null_n = false, null_p = false, null_m = false, null_degree = false, null_error = false;
  // Addresses for the two arguments the entry never reads: null or a
  // non-null address of garbage.
  bool garbage_unused = false;
  // The new points are a copy of the observations (m = n): a successful call
  // must then predict exactly the fitted values.
  bool data_as_new_points = false;
};

// Decodes `size` bytes (any bytes; a short input is completed by a fixed
// pattern) into a call.
entry_call decode_entry_input(const std::uint8_t* data, std::size_t size);

// Makes the call twice on fresh copies of its arrays and checks the entry's
// promises: it returns 0; the status is one of the documented ones (10 for a
// required null address); x and y are never changed; on failure no output
// and no new point is written; on success every output is written, the
// error argument keeps its preset value and, with one predictor, the new
// points are unchanged; new points that copy the observations get exactly the
// fitted values; non-finite data never succeeds, and a success has finite
// fitted values and no NaN value at a new point of numbers; and the second
// call gives bitwise the same results as the first.  Returns an empty string
// when every promise holds, else a description of the first broken one.
std::string check_entry_call(const entry_call& call);

}  // namespace quarvel::testing
