// One job of the model API, timed, in a process of its own (so that its
// peak resident size is the job's): the library named on the command line
// is loaded by dlopen, so that this build's and an earlier build's run the
// same program.
//
//   inference_host LIBRARY p n span statistics m predict repeats
//
// fits n observations of p predictors (uniform on the unit cube, a smooth
// response plus noise) with the span and statistics given, then (predict 1)
// predicts with standard errors at m points (m = -1: at every observation),
// `repeats` times from a fresh fit each time.  The arrays of the m points,
// values and standard errors are made and written whether or not the job
// predicts, so that the peak sizes of a fit alone and of a fit with
// predictions differ by what the library takes.  Prints one line of JSON
// per repeat: the fit's seconds, the first prediction's (values and
// standard errors), the statuses and the trace; and at the end the peak
// resident size in MB.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "quarvel_model.h"

namespace {

template <class F>
F resolve(void* library, const char* name) {
  void* f = dlsym(library, name);
  if (f == nullptr) {
    std::fprintf(stderr, "%s: %s not found\n", name, dlerror());
    std::exit(2);
  }
  return reinterpret_cast<F>(f);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s LIBRARY p n span statistics m predict repeats\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const auto options_init = resolve<decltype(&quarvel_options_init)>(library, "quarvel_options_init");
  const auto fit = resolve<decltype(&quarvel_fit)>(library, "quarvel_fit");
  const auto predict = resolve<decltype(&quarvel_predict)>(library, "quarvel_predict");
  const auto summary = resolve<decltype(&quarvel_model_summary)>(library, "quarvel_model_summary");
  const auto model_free = resolve<decltype(&quarvel_model_free)>(library, "quarvel_model_free");
  const int p = std::atoi(argv[2]);
  const long long n = std::atoll(argv[3]);
  const double span = std::atof(argv[4]);
  const char* statistics = argv[5];
  const long long m_arg = std::atoll(argv[6]);
  const bool with_predictions = std::atoi(argv[7]) != 0;
  const int repeats = std::atoi(argv[8]);

  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.1);
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<double> x(un * static_cast<std::size_t>(p)), y(un);
  for (double& v : x) v = u(gen);
  for (std::size_t i = 0; i < un; ++i) {
    double s = 0;
    for (int j = 0; j < p; ++j) s += std::sin(3.0 * x[static_cast<std::size_t>(j) * un + i] + j);
    y[i] = s + noise(gen);
  }
  const long long m = m_arg < 0 ? n : m_arg;
  std::vector<double> points;
  if (m_arg < 0) {
    points = x;
  } else {
    points.resize(static_cast<std::size_t>(m) * static_cast<std::size_t>(p));
    for (double& v : points) v = 0.05 + 0.9 * u(gen);
  }
  std::vector<double> values(static_cast<std::size_t>(m), 1.0), se(static_cast<std::size_t>(m), 1.0);

  quarvel_options o;
  options_init(&o, sizeof o);
  o.span = span;
  o.statistics = statistics;
  for (int r = 0; r < repeats; ++r) {
    quarvel_model* model = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int fit_status = fit(&o, n, p, x.data(), y.data(), nullptr, &model);
    const double fit_seconds = seconds_since(start);
    int predict_status = 0;
    double predict_seconds = 0.0, trace = NAN;
    if (fit_status == 0) {
      quarvel_summary s;
      s.size = sizeof s;
      summary(model, &s);
      trace = s.trace;
      if (with_predictions && m > 0) {
        const auto again = std::chrono::steady_clock::now();
        predict_status = predict(model, m, points.data(), values.data(), se.data());
        predict_seconds = seconds_since(again);
      }
    }
    model_free(model);
    // JSON has no NaN: a trace not computed is null.
    char trace_text[32] = "null";
    if (std::isfinite(trace)) std::snprintf(trace_text, sizeof trace_text, "%.10g", trace);
    std::printf("{\"fit_s\": %.6f, \"predict_s\": %.6f, \"fit_status\": %d, \"predict_status\": %d, \"trace\": %s}\n",
                fit_seconds, predict_seconds, fit_status, predict_status, trace_text);
    std::fflush(stdout);
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"peak_MB\": %.1f}\n", usage.ru_maxrss / 1024.0);
  return 0;
}
