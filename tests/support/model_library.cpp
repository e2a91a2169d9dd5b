#include "support/model_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace quarvel::testing {

// The build can supply the path through the macro. The fallback has no slash, so dlopen looks for
// it in the loader's search path.
std::string model_library_path() {
#ifdef QUARVEL_MODEL_LIBRARY_PATH
  return QUARVEL_MODEL_LIBRARY_PATH;
#else
  return "libquarvel_model.so";
#endif
}

namespace {

// F is deduced from the table field, so the pointer from dlsym is cast to the signature declared
// in the header. A null handle is not passed to dlsym, which could take it as a request to search
// the global scope.
template <class F>
void resolve(void* handle, const char* name, F& f) {
  f = handle == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle, name));
  if (f == nullptr) ADD_FAILURE() << model_library_path() << " lacks " << name;
}

model_api load() {
  model_api api{};
  void* handle = dlopen(model_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) ADD_FAILURE() << "cannot load " << model_library_path() << ": " << dlerror();
  resolve(handle, "quarvel_options_init", api.options_init);
  resolve(handle, "quarvel_check_options", api.check_options);
  resolve(handle, "quarvel_fit", api.fit);
  resolve(handle, "quarvel_model_free", api.model_free);
  resolve(handle, "quarvel_model_options", api.model_options);
  resolve(handle, "quarvel_model_summary", api.model_summary);
  resolve(handle, "quarvel_model_fitted", api.model_fitted);
  resolve(handle, "quarvel_model_residuals", api.model_residuals);
  resolve(handle, "quarvel_model_robustness_weights", api.model_robustness_weights);
  resolve(handle, "quarvel_model_pseudovalues", api.model_pseudovalues);
  resolve(handle, "quarvel_model_diagonal", api.model_diagonal);
  resolve(handle, "quarvel_model_scales", api.model_scales);
  resolve(handle, "quarvel_model_set_threads", api.model_set_threads);
  resolve(handle, "quarvel_predict", api.predict);
  resolve(handle, "quarvel_predict_layout", api.predict_layout);
  resolve(handle, "quarvel_predict_progress", api.predict_progress);
  resolve(handle, "quarvel_intervals", api.intervals);
  resolve(handle, "quarvel_compare_fits", api.compare_fits);
  resolve(handle, "quarvel_default_spans", api.default_spans);
  resolve(handle, "quarvel_select_span", api.select_span);
  resolve(handle, "quarvel_model_save", api.model_save);
  resolve(handle, "quarvel_model_load", api.model_load);
  resolve(handle, "quarvel_status_message", api.status_message);
  resolve(handle, "quarvel_last_error", api.last_error);
  resolve(handle, "quarvel_version", api.version);
  return api;
}

}  // namespace

// The local static runs load() once, at the first call; its failures are therefore reported in
// whichever test gets here first.
const model_api& model_library() {
  static const model_api api = load();
  return api;
}

quarvel_options default_options() {
  quarvel_options o;
  EXPECT_EQ(model_library().options_init(&o, sizeof o), 0);
  return o;
}

// Frees the model held before taking over the other one. Without the self check, a self-move would
// free the model and then lose it.
model_handle& model_handle::operator=(model_handle&& other) noexcept {
  if (this != &other) {
    if (model_ != nullptr) model_library().model_free(model_);
    model_ = other.model_;
    other.model_ = nullptr;
  }
  return *this;
}

model_handle::~model_handle() {
  if (model_ != nullptr) model_library().model_free(model_);
}

// The pointer is cleared after the free, so if the callee writes nothing the handle is empty and
// the destructor does not free the old model again.
quarvel_model** model_handle::out() {
  if (model_ != nullptr) model_library().model_free(model_);
  model_ = nullptr;
  return &model_;
}

// The number of observations comes from y, so x must hold y.size() * p values. With a status
// pointer, a failure is left to the caller to judge; without one, it fails the test.
model_handle fit_model(const quarvel_options& o, const std::vector<double>& x, const std::vector<double>& y, int p,
                       const std::vector<double>* weights, int* status) {
  model_handle m;
  const int s = model_library().fit(&o, static_cast<int64_t>(y.size()), p, x.data(), y.data(),
                                    weights != nullptr ? weights->data() : nullptr, m.out());
  if (status != nullptr)
    *status = s;
  else
    EXPECT_EQ(s, 0) << model_library().last_error();
  return m;
}

std::vector<double> read_fitted(const quarvel_model* m, int n) {
  std::vector<double> f(static_cast<size_t>(n));
  EXPECT_EQ(model_library().model_fitted(m, f.data()), 0);
  return f;
}

quarvel_summary read_summary(const quarvel_model* m) {
  quarvel_summary s{};
  s.size = sizeof s;
  EXPECT_EQ(model_library().model_summary(m, &s), 0);
  return s;
}

// The point count follows from the coordinates: 6 values with p = 2 give 3 points, so p must not
// be 0. se is sized before its data pointer is taken.
std::vector<double> predict_values(const quarvel_model* m, const std::vector<double>& points, int p,
                                   std::vector<double>* se) {
  const size_t count = points.size() / static_cast<size_t>(p);
  std::vector<double> v(count);
  if (se != nullptr) se->assign(count, 0.0);
  EXPECT_EQ(model_library().predict(m, static_cast<int64_t>(count), points.data(), v.data(),
                                    se != nullptr ? se->data() : nullptr),
            0)
      << model_library().last_error();
  return v;
}

}  // namespace quarvel::testing
