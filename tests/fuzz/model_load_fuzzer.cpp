// libFuzzer target for quarvel_model_load: every input is loaded (see
// support/model_load_input.h) and the promises of a load are checked.  A
// broken promise aborts, so the fuzzer keeps the input.  Run with the seeds
// of model_load_seeds, which `./run fuzz` writes on its first run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/model_load_input.h"

namespace {

// The library's functions, linked in.
quarvel::testing::model_api linked() {
  quarvel::testing::model_api api{};
  api.options_init = quarvel_options_init;
  api.fit = quarvel_fit;
  api.model_free = quarvel_model_free;
  api.model_options = quarvel_model_options;
  api.model_summary = quarvel_model_summary;
  api.model_fitted = quarvel_model_fitted;
  api.model_residuals = quarvel_model_residuals;
  api.model_robustness_weights = quarvel_model_robustness_weights;
  api.model_pseudovalues = quarvel_model_pseudovalues;
  api.model_diagonal = quarvel_model_diagonal;
  api.model_scales = quarvel_model_scales;
  api.predict = quarvel_predict;
  api.intervals = quarvel_intervals;
  api.compare_fits = quarvel_compare_fits;
  api.default_spans = quarvel_default_spans;
  api.select_span = quarvel_select_span;
  api.model_save = quarvel_model_save;
  api.model_load = quarvel_model_load;
  api.status_message = quarvel_status_message;
  api.last_error = quarvel_last_error;
  api.version = quarvel_version;
  return api;
}

const quarvel::testing::model_api api = linked();

}  // namespace

// With QUARVEL_WRITE_SEEDS=DIR in the environment the first call writes the
// seed models into DIR (the fuzzer's corpus folder) before fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("QUARVEL_WRITE_SEEDS");
  if (dir != nullptr) {
    int i = 0;
    for (const auto& seed : quarvel::testing::model_load_seeds(api)) {
      std::ofstream out(std::string(dir) + "/seed_" + std::to_string(i++), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = quarvel::testing::check_model_load_input(api, data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "model load promise broken: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
