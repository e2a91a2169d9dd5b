// One fuzzer input for quarvel_model_load: the first byte selects whether
// the length field and the checksum of the rest are written afresh (so that
// mutations reach the checks behind the checksum), the rest are the bytes to
// load.  The checks hold for every input: a refused load writes no model,
// and a loaded model predicts, reads out and saves back into the same bytes,
// and at its own observations gives its fitted values (interpolated surface),
// standard errors that are not negative and intervals in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/model_library.h"

namespace quarvel::testing {

// The bytes that the input hands to quarvel_model_load.
std::vector<unsigned char> model_load_bytes(const std::uint8_t* data, std::size_t size);

// Runs the input through `api`; returns "" or the promise that broke.
std::string check_model_load_input(const model_api& api, const std::uint8_t* data, std::size_t size);

// Saved models of a few kinds (the seeds of the fuzzer), each as an input
// (selector byte 0 in front).
std::vector<std::vector<std::uint8_t>> model_load_seeds(const model_api& api);

}  // namespace quarvel::testing
