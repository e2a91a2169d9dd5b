// Loads libquarvel_model.so the way a host does (dlopen / dlsym) and gives
// its functions, plus small helpers for the model API tests.
#pragma once

#include <string>
#include <vector>

#include "quarvel_model.h"

namespace quarvel::testing {

// The path of the built model library.
std::string model_library_path();

// The functions of the model library, resolved by name.
struct model_api {
  decltype(&quarvel_options_init) options_init;
  decltype(&quarvel_check_options) check_options;
  decltype(&quarvel_fit) fit;
  decltype(&quarvel_model_free) model_free;
  decltype(&quarvel_model_options) model_options;
  decltype(&quarvel_model_summary) model_summary;
  decltype(&quarvel_model_fitted) model_fitted;
  decltype(&quarvel_model_residuals) model_residuals;
  decltype(&quarvel_model_robustness_weights) model_robustness_weights;
  decltype(&quarvel_model_pseudovalues) model_pseudovalues;
  decltype(&quarvel_model_diagonal) model_diagonal;
  decltype(&quarvel_model_scales) model_scales;
  decltype(&quarvel_model_set_threads) model_set_threads;
  decltype(&quarvel_predict) predict;
  decltype(&quarvel_predict_layout) predict_layout;
  decltype(&quarvel_predict_progress) predict_progress;
  decltype(&quarvel_intervals) intervals;
  decltype(&quarvel_compare_fits) compare_fits;
  decltype(&quarvel_default_spans) default_spans;
  decltype(&quarvel_select_span) select_span;
  decltype(&quarvel_model_save) model_save;
  decltype(&quarvel_model_load) model_load;
  decltype(&quarvel_status_message) status_message;
  decltype(&quarvel_last_error) last_error;
  decltype(&quarvel_version) version;
};

// The library's functions (loaded once); a function it lacks fails the test
// and is null.
const model_api& model_library();

// The default options.
quarvel_options default_options();

// A model freed when it goes out of scope.
class model_handle {
 public:
  model_handle() = default;
  explicit model_handle(quarvel_model* m) : model_(m) {}
  model_handle(const model_handle&) = delete;
  model_handle& operator=(const model_handle&) = delete;
  model_handle(model_handle&& other) noexcept : model_(other.model_) { other.model_ = nullptr; }
  model_handle& operator=(model_handle&& other) noexcept;
  ~model_handle();
  quarvel_model* get() const { return model_; }
  quarvel_model** out();  // frees any model held, for a function that writes one

 private:
  quarvel_model* model_ = nullptr;
};

// quarvel_fit through the library; on failure the status is reported with
// the library's reason and the handle is empty.
model_handle fit_model(const quarvel_options& o, const std::vector<double>& x, const std::vector<double>& y,
                       int p, const std::vector<double>* weights = nullptr, int* status = nullptr);

// Per-observation read-outs and the summary of a model.
std::vector<double> read_fitted(const quarvel_model* m, int n);
quarvel_summary read_summary(const quarvel_model* m);

// Values (and standard errors when `se` is not null) at m points.
std::vector<double> predict_values(const quarvel_model* m, const std::vector<double>& points, int p,
                                   std::vector<double>* se = nullptr);

}  // namespace quarvel::testing
