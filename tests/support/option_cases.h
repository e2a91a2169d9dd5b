// The model API's table of option combinations, with the data each is
// fitted to: the reference tests check every model against an independent
// computation, the saving tests that every one loads back as itself.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "quarvel_model.h"
#include "support/model_library.h"
#include "support/reference_loess.h"

namespace quarvel::testing {

struct option_case {
  const char* name;
  int p;
  int degree;
  const char* family;
  const char* surface;
  const char* statistics;
  double span;
  int parametric[3];
  int drop_square[3];
  bool weights;  // unequal prior weights, two of them 0
  int normalize;
  double cell = 0.2;
};

inline void PrintTo(const option_case& c, std::ostream* os) { *os << c.name; }

inline const option_case option_cases[] = {
    // name, p, degree, family, surface, statistics, span, parametric, drop_square, weights, normalize
    {"constant_direct_exact", 1, 0, "gaussian", "direct", "exact", 0.5, {0}, {0}, false, 1},
    {"line_direct_exact_weights", 1, 1, "gaussian", "direct", "exact", 0.6, {0}, {0}, true, 1},
    {"quadratic_direct_exact", 2, 2, "gaussian", "direct", "exact", 0.7, {0}, {0}, true, 1},
    {"quadratic_direct_approximate", 2, 2, "gaussian", "direct", "approximate", 0.7, {0}, {0}, false, 1},
    {"line_direct_none", 2, 1, "gaussian", "direct", "none", 0.5, {0}, {0}, true, 1},
    {"conditionally_parametric_direct", 2, 2, "gaussian", "direct", "exact", 0.6, {0, 1}, {0}, false, 1},
    {"dropped_square_direct_weights", 2, 2, "gaussian", "direct", "exact", 0.8, {0}, {1, 0}, true, 1},
    {"span_above_one_direct", 2, 2, "gaussian", "direct", "exact", 1.5, {0}, {0}, false, 1},
    {"not_normalized_direct", 2, 1, "gaussian", "direct", "exact", 0.6, {0}, {0}, false, 0},
    {"robust_direct_weights", 1, 2, "symmetric", "direct", "exact", 0.6, {0}, {0}, true, 1},
    {"robust_direct_approximate", 2, 1, "symmetric", "direct", "approximate", 0.7, {0}, {0}, false, 1},
    {"line_interpolate_exact", 1, 1, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, false, 1},
    {"quadratic_interpolate_exact_weights", 2, 2, "gaussian", "interpolate", "exact", 0.7, {0}, {0}, true, 1},
    {"line_interpolate_approximate", 2, 1, "gaussian", "interpolate", "approximate", 0.6, {0}, {0}, true, 1},
    {"three_predictors_interpolate", 3, 2, "gaussian", "interpolate", "exact", 0.9, {0, 0, 1}, {0, 1, 0}, false, 1},
    {"constant_interpolate_none", 1, 0, "gaussian", "interpolate", "none", 0.4, {0}, {0}, true, 1},
    {"small_cells_interpolate", 2, 1, "gaussian", "interpolate", "exact", 0.5, {0}, {0}, true, 1, 0.05},
    {"robust_interpolate_exact_weights", 2, 2, "symmetric", "interpolate", "exact", 0.7, {0}, {0}, true, 1},
    {"robust_interpolate_approximate", 1, 1, "symmetric", "interpolate", "approximate", 0.5, {0}, {0}, false, 1},
};

inline std::string option_case_name(const ::testing::TestParamInfo<option_case>& info) {
  return std::string(info.param.name);
}

// The options of a case (the library's defaults otherwise): of an
// option_case, or of any table row with its fields.
template <class Case>
quarvel_options options_of(const Case& c) {
  quarvel_options o = default_options();
  o.span = c.span;
  o.degree = c.degree;
  o.family = c.family;
  o.surface = c.surface;
  o.statistics = c.statistics;
  o.normalize = c.normalize;
  o.cell = c.cell;
  for (int j = 0; j < c.p; ++j) {
    o.parametric[j] = c.parametric[j];
    o.drop_square[j] = c.drop_square[j];
  }
  return o;
}

// The data a case is fitted to: n smooth points whose predictors have
// unequal scales (so that normalization matters), two outliers for a robust
// family, and the prior weights (all 1 unless the case has weights).
struct case_data {
  smooth_data d;
  std::vector<double> w;
};
inline case_data option_case_data(const option_case& c, int n) {
  const int p = c.p;
  case_data data{make_smooth_data(n, p, 0.2, 300 + p), std::vector<double>(n, 1.0)};
  std::vector<double>& x = data.d.x;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) x[j * n + i] = x[j * n + i] * (1 + 2 * j) - j;
  if (std::string(c.family) == "symmetric") {
    data.d.y[5] += 8;
    data.d.y[30] -= 6;
  }
  if (c.weights) {
    for (int i = 0; i < n; ++i) data.w[i] = 0.5 + (i * 7 % 5) * 0.5;
    data.w[3] = data.w[20] = 0;
  }
  return data;
}

}  // namespace quarvel::testing
