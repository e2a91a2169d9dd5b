// Saving and loading models through the library: a loaded model is the
// same model (bitwise predictions, standard errors and read-outs), and no
// truncated, damaged or hostile buffer gets past the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/model_library.h"
#include "support/option_cases.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"
#include "support/saved_layout.h"
#include "support/uniform_source.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::model_library;
using testing::predict_values;
using testing::get_u64;
using testing::put_f64;
using testing::put_u64;
using testing::reseal;
using testing::same_bits;

// Round-trips fitted models through model_save and model_load, then feeds the loader altered
// copies of the bytes. The parameterized test fits a model, saves and loads it, and compares
// read-outs, options and a second save of the loaded copy. The fixture-based tests share one small
// fitted model and its saved bytes, which they copy before changing. Damage aimed at the content
// checks must be written first and resealed after, because the checksum covers the changed bytes.
// Saving takes two calls: one with a null buffer to learn the size, one to fill a buffer of that
// size.
std::vector<unsigned char> save(const quarvel_model* m) {
  size_t size = 0;
  EXPECT_EQ(model_library().model_save(m, nullptr, &size), 0);
  std::vector<unsigned char> bytes(size);
  EXPECT_EQ(model_library().model_save(m, bytes.data(), &size), 0) << model_library().last_error();
  EXPECT_EQ(size, bytes.size());
  return bytes;
}

int load(const std::vector<unsigned char>& bytes, model_handle& m) {
  return model_library().model_load(bytes.data(), bytes.size(), m.out());
}


// One fit to round-trip. The strings and extrapolate are copied into the options as they stand;
// weights decides whether the test passes its weight vector or a null pointer.
struct saved_case {
  const char* name;
  int p;
  const char* surface;
  const char* family;
  const char* statistics;
  bool weights;
  int extrapolate;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const saved_case& c, std::ostream* os) { *os << c.name; }

class SaveLoad : public ::testing::TestWithParam<saved_case> {};

// Everything a model reads out, for bitwise comparison.
std::vector<double> everything(const quarvel_model* m, int n, int p, const std::vector<double>& points) {
  const auto& api = model_library();
  std::vector<double> all, v(n);
  // Not every model offers all of these, so a getter that returns non-zero is skipped. If only one
  // of two compared models refuses a getter, their results differ in length.
  for (auto f : {api.model_fitted, api.model_residuals, api.model_robustness_weights, api.model_pseudovalues,
                 api.model_diagonal}) {
    if (f(m, v.data()) == 0) all.insert(all.end(), v.begin(), v.end());
  }
  std::vector<double> scales(p);
  EXPECT_EQ(api.model_scales(m, scales.data()), 0);
  all.insert(all.end(), scales.begin(), scales.end());
  const quarvel_summary s = testing::read_summary(m);
  for (double x : {s.enp, s.residual_sd, s.trace, s.delta1, s.delta2, s.lookup_df}) all.push_back(x);
  std::vector<double> se(points.size() / p);
  const bool errors = s.delta1 == s.delta1;  // not NaN: statistics computed
  const std::vector<double> values = predict_values(m, points, p, errors ? &se : nullptr);
  all.insert(all.end(), values.begin(), values.end());
  if (errors) all.insert(all.end(), se.begin(), se.end());
  return all;
}

// Saves and loads a model fitted to n observations of p predictors: the
// loaded model must be the same model, predicting bitwise at `points`
// (p-major), and save into the same bytes.
void expect_loaded_as_itself(const quarvel_model* original, int n, int p, const std::vector<double>& points) {
  const std::vector<unsigned char> bytes = save(original);
  model_handle loaded;
  ASSERT_EQ(load(bytes, loaded), 0) << model_library().last_error();
  EXPECT_TRUE(same_bits(everything(original, n, p, points), everything(loaded.get(), n, p, points)));
  quarvel_options a, b;
  a.size = b.size = sizeof a;
  ASSERT_EQ(model_library().model_options(original, &a), 0);
  ASSERT_EQ(model_library().model_options(loaded.get(), &b), 0);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // The same fit also compares as the same data.
  if (std::string(a.statistics) != "none") {
    quarvel_comparison r;
    EXPECT_EQ(model_library().compare_fits(original, loaded.get(), &r), QUARVEL_NOT_COMPARABLE);
  }
  EXPECT_EQ(save(loaded.get()), bytes);
}

// Points inside and outside the range of data on [0, 1]^p.
std::vector<double> points_around(int p) {
  std::vector<double> points = make_smooth_data(30, p, 0.0, 77).x;
  for (double& v : points) v = 1.4 * v - 0.2;
  return points;
}

TEST_P(SaveLoad, TheLoadedModelIsTheSameModel) {
  const saved_case& c = GetParam();
  const int n = 70;
  testing::smooth_data d = make_smooth_data(n, c.p, 0.2, 900 + c.p);
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = i % 9 == 0 ? 0.0 : 0.5 + i % 3;
  quarvel_options o = default_options();
  o.surface = c.surface;
  o.family = c.family;
  o.statistics = c.statistics;
  o.extrapolate = c.extrapolate;
  o.span = 0.6;
  model_handle original = fit_model(o, d.x, d.y, c.p, c.weights ? &w : nullptr);
  ASSERT_NE(original.get(), nullptr);
  expect_loaded_as_itself(original.get(), n, c.p, points_around(c.p));
}

const saved_case saved_cases[] = {
    {"interpolate_one_predictor", 1, "interpolate", "gaussian", "approximate", false, 0},
    {"interpolate_weights", 2, "interpolate", "gaussian", "exact", true, 0},
    {"interpolate_robust_extrapolating", 3, "interpolate", "symmetric", "approximate", true, 1},
    {"interpolate_without_statistics", 2, "interpolate", "gaussian", "none", false, 0},
    {"direct_weights", 2, "direct", "gaussian", "approximate", true, 0},
    {"direct_robust_extrapolating", 1, "direct", "symmetric", "exact", false, 1},
};

// The generator's names become part of the test names, so each must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, SaveLoad, ::testing::ValuesIn(saved_cases),
                         [](const ::testing::TestParamInfo<saved_case>& info) { return std::string(info.param.name); });

// Every model of the option table loads as itself.
class OptionTableSaveLoad : public ::testing::TestWithParam<testing::option_case> {};

TEST_P(OptionTableSaveLoad, EveryModelLoadsAsItself) {
  const testing::option_case& c = GetParam();
  const int n = 45;
  const testing::case_data data = testing::option_case_data(c, n);
  model_handle original = fit_model(testing::options_of(c), data.d.x, data.d.y, c.p, c.weights ? &data.w : nullptr);
  ASSERT_NE(original.get(), nullptr);
  // In the units of the case's predictors (predictor j spans (1 + 2 j)).
  std::vector<double> points = points_around(c.p);
  const size_t m = points.size() / c.p;
  for (int j = 0; j < c.p; ++j)
    for (size_t q = 0; q < m; ++q) points[j * m + q] = points[j * m + q] * (1 + 2 * j) - j;
  expect_loaded_as_itself(original.get(), n, c.p, points);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTableSaveLoad, ::testing::ValuesIn(testing::option_cases),
                         testing::option_case_name);

// A fit at the edge of what the statistics and the units cover.
struct edge_fit {
  const char* name;
  int n, p;
  std::function<void(quarvel_options&, std::vector<double>& x, std::vector<double>& y, std::vector<double>& w)> make;
  // What the fit must show for the case to be the edge it is named after.
  std::function<bool(const quarvel_summary&)> shows = [](const quarvel_summary&) { return true; };
};

void PrintTo(const edge_fit& c, std::ostream* os) { *os << c.name; }

class EdgeFitSaveLoad : public ::testing::TestWithParam<edge_fit> {};

TEST_P(EdgeFitSaveLoad, LoadsAsItself) {
  const edge_fit& c = GetParam();
  testing::smooth_data d = make_smooth_data(c.n, c.p, 0.2, 41 + c.p);
  std::vector<double> w(c.n, 1.0);
  quarvel_options o = default_options();
  c.make(o, d.x, d.y, w);
  model_handle original = fit_model(o, d.x, d.y, c.p, &w);
  ASSERT_NE(original.get(), nullptr);
  EXPECT_TRUE(c.shows(testing::read_summary(original.get())));
  std::vector<double> points = points_around(c.p);
  // The points in the units of the data (its first observations' spread).
  double lo = d.x[0], hi = d.x[0];
  for (double v : d.x) lo = std::min(lo, v), hi = std::max(hi, v);
  for (double& v : points) v = lo + (hi - lo) * v;
  expect_loaded_as_itself(original.get(), c.n, c.p, points);
}

void scale_all(std::vector<double>& v, double by) {
  for (double& e : v) e *= by;
}

const edge_fit edge_fits[] = {
    {"interpolating_local_fits_have_no_residual_sd", 10, 1,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>&, std::vector<double>&) {
       o.surface = "direct", o.statistics = "exact", o.degree = 2, o.span = 0.3;
     },
     [](const quarvel_summary& s) { return std::isnan(s.residual_sd) && !std::isnan(s.delta1); }},
    {"approximate_trace_beyond_n", 100, 1,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>&, std::vector<double>&) {
       o.trace = "approximate", o.degree = 2, o.span = 0.03;
     },
     [](const quarvel_summary& s) { return s.delta1 < 0 && std::isnan(s.residual_sd); }},
    {"many_observations_approximate_trace", 600, 2,
     [](quarvel_options&, std::vector<double>&, std::vector<double>&, std::vector<double>&) {}},
    {"huge_responses_robust", 60, 1,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>& y, std::vector<double>&) {
       o.family = "symmetric", scale_all(y, 1e300);
     }},
    {"tiny_responses_exact", 60, 2,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>& y, std::vector<double>&) {
       o.statistics = "exact", scale_all(y, 1e-300);
     }},
    {"huge_predictors", 60, 1,
     [](quarvel_options&, std::vector<double>& x, std::vector<double>&, std::vector<double>&) { scale_all(x, 1e200); }},
    {"tiny_predictors_not_normalized", 60, 2,
     [](quarvel_options& o, std::vector<double>& x, std::vector<double>&, std::vector<double>&) {
       o.normalize = 0, o.surface = "direct", scale_all(x, 1e-200);
     }},
    {"eight_predictors", 60, 8,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>&, std::vector<double>&) { o.span = 0.9; }},
    {"one_positive_weight", 12, 1,
     [](quarvel_options& o, std::vector<double>& x, std::vector<double>& y, std::vector<double>& w) {
       for (int i = 0; i < 12; ++i) x[i] = 0.11 * i, y[i] = std::cos(i), w[i] = i == 6 ? 1.1 : 0.0;
       o.span = 0.5;
     }},
    {"tied_predictor_values", 40, 1,
     [](quarvel_options& o, std::vector<double>& x, std::vector<double>&, std::vector<double>&) {
       for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 5);
       o.statistics = "exact", o.span = 0.5;
     }},
    {"constant_response", 30, 2,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>& y, std::vector<double>&) {
       y.assign(y.size(), 3.5), o.statistics = "exact";
     }},
    {"robust_without_statistics_extrapolating", 50, 2,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>& y, std::vector<double>&) {
       o.family = "symmetric", o.statistics = "none", o.extrapolate = 1, y[7] += 20;
     },
     [](const quarvel_summary& s) { return std::isnan(s.delta1) && std::isnan(s.residual_sd); }},
    {"robust_interpolate_exact_zero_weights", 50, 1,
     [](quarvel_options& o, std::vector<double>&, std::vector<double>& y, std::vector<double>& w) {
       o.family = "symmetric", o.statistics = "exact", y[3] -= 10, w[4] = w[9] = 0;
     }},
};

INSTANTIATE_TEST_SUITE_P(Edges, EdgeFitSaveLoad, ::testing::ValuesIn(edge_fits),
                         [](const ::testing::TestParamInfo<edge_fit>& info) { return std::string(info.param.name); });

// Random real fits, options and data drawn together (ties, zero weights,
// outliers, unequal scales): every one loads as itself.
TEST(RandomFitsSaveLoad, EveryFitLoadsAsItself) {
  testing::uniform_source u(20240611);
  const char* families[] = {"gaussian", "symmetric"};
  const char* surfaces[] = {"interpolate", "direct"};
  const char* statistics[] = {"approximate", "exact", "none"};
  const char* traces[] = {"wait.to.decide", "exact", "approximate"};
  int fitted = 0;
  for (int k = 0; k < 150; ++k) {
    const int p = 1 + static_cast<int>(u.next() * 3), n = 8 + static_cast<int>(u.next() * 60);
    quarvel_options o = default_options();
    o.degree = static_cast<int>(u.next() * 3);
    o.span = 0.1 + 1.2 * u.next();
    o.family = families[static_cast<int>(u.next() * 2)];
    o.iterations = static_cast<int>(u.next() * 5);
    o.surface = surfaces[static_cast<int>(u.next() * 2)];
    o.statistics = statistics[static_cast<int>(u.next() * 3)];
    o.trace = traces[static_cast<int>(u.next() * 3)];
    o.normalize = u.next() < 0.8 ? 1 : 0;
    o.cell = 0.05 + 0.3 * u.next();
    o.extrapolate = u.next() < 0.5 ? 1 : 0;
    if (p >= 2 && u.next() < 0.3) o.parametric[p - 1] = 1;
    if (p >= 2 && o.degree == 2 && u.next() < 0.3) o.drop_square[0] = 1;
    std::vector<double> x(n * p), y(n), w(n);
    const bool ties = u.next() < 0.3;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j) x[j * n + i] = (ties ? std::floor(6 * u.next()) : u.next()) * (1 + 3 * j);
      y[i] = std::sin(4 * x[i]) + 0.3 * u.next() + (u.next() < 0.05 ? 10 : 0);
      w[i] = u.next() < 0.15 ? 0.0 : 0.2 + u.next();
    }
    w[0] = 1;
    SCOPED_TRACE(::testing::Message() << "case " << k << ": p " << p << " n " << n << " degree " << o.degree
                                      << " span " << o.span << " " << o.family << " " << o.surface << " "
                                      << o.statistics << " " << o.trace);
    model_handle original;
    const int status = model_library().fit(&o, n, p, x.data(), y.data(), w.data(), original.out());
    if (status != 0) continue;  // options or data no fit takes
    ++fitted;
    std::vector<double> points = points_around(p);
    expect_loaded_as_itself(original.get(), n, p, points);
  }
  EXPECT_GT(fitted, 100);
}

// GoogleTest builds a new fixture for each test. The 40 rows and 2 predictors set here are
// repeated in the offsets and damage values below, so change them together.
class DamagedBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::smooth_data d = make_smooth_data(40, 2, 0.2, 5);
    model_ = fit_model(default_options(), d.x, d.y, 2);
    bytes_ = save(model_.get());
  }
  model_handle model_;
  std::vector<unsigned char> bytes_;
};

TEST_F(DamagedBytes, TheSizeProtocol) {
  // One byte short, and filled with a pattern so that a partial write would show. The call must
  // still report the full size needed.
  std::vector<unsigned char> small(bytes_.size() - 1, 0xee);
  size_t size = small.size();
  EXPECT_EQ(model_library().model_save(model_.get(), small.data(), &size), QUARVEL_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, bytes_.size());
  EXPECT_EQ(small, std::vector<unsigned char>(bytes_.size() - 1, 0xee));
  EXPECT_EQ(model_library().model_save(nullptr, nullptr, &size), QUARVEL_NULL_ARGUMENT);
  EXPECT_EQ(model_library().model_save(model_.get(), nullptr, nullptr), QUARVEL_NULL_ARGUMENT);
  model_handle m;
  EXPECT_EQ(model_library().model_load(nullptr, 10, m.out()), QUARVEL_NULL_ARGUMENT);
  EXPECT_EQ(model_library().model_load(bytes_.data(), bytes_.size(), nullptr), QUARVEL_NULL_ARGUMENT);
}

TEST_F(DamagedBytes, EveryTruncationAndEveryFlippedByteIsRefused) {
  // A non-null marker that is only compared, never dereferenced. Starting from null would hide a
  // loader that writes null to the output on failure.
  quarvel_model* const untouched = reinterpret_cast<quarvel_model*>(this);
  for (size_t length = 0; length < bytes_.size(); ++length) {
    quarvel_model* m = untouched;
    const int status = model_library().model_load(bytes_.data(), length, &m);
    EXPECT_EQ(status, length < 8 ? QUARVEL_NOT_A_MODEL : QUARVEL_CORRUPT_MODEL) << length;
    EXPECT_EQ(m, untouched);
  }
  for (size_t at = 0; at < bytes_.size(); ++at) {
    std::vector<unsigned char> b = bytes_;
    // Flips a single bit, so the byte is certain to differ. Which of the three refusals follows
    // depends on the field hit.
    b[at] ^= 0x10;
    quarvel_model* m = untouched;
    const int status = model_library().model_load(b.data(), b.size(), &m);
    EXPECT_TRUE(status == QUARVEL_NOT_A_MODEL || status == QUARVEL_UNSUPPORTED_FORMAT ||
                status == QUARVEL_CORRUPT_MODEL)
        << at << " " << status;
    EXPECT_EQ(m, untouched);
  }
}

TEST_F(DamagedBytes, ResealedDamageIsFoundByTheContentChecks) {
  // Byte offsets of the format: header 24 bytes, then the options (span 8,
  // degree 4, normalize 4, 8 + 8 flags of 4, 4 codes, 4 reserved,
  // iterations 4, cell 8, extrapolate 4, reserved 4), then n and p.
  const size_t options_at = 24, codes_at = options_at + 8 + 4 + 4 + 64, n_at = codes_at + 4 + 4 + 4 + 8 + 4 + 4;
  const size_t p_at = n_at + 8;
  struct damage {
    const char* name;
    size_t at;
    std::uint64_t value;
    int width;
    int status;
  };
  const double nan = std::nan("");
  std::uint64_t nan_bits;
  std::memcpy(&nan_bits, &nan, 8);
  const damage damages[] = {
      {"version", 8, 3, 4, QUARVEL_UNSUPPORTED_FORMAT},
      {"length", 16, 12345, 8, QUARVEL_CORRUPT_MODEL},
      {"span", options_at, nan_bits, 8, QUARVEL_CORRUPT_MODEL},
      {"degree", options_at + 8, 7, 4, QUARVEL_CORRUPT_MODEL},
      {"family_code", codes_at, 9, 1, QUARVEL_CORRUPT_MODEL},
      {"trace_code", codes_at + 3, 2, 1, QUARVEL_CORRUPT_MODEL},
      {"huge_n", n_at, std::uint64_t(1) << 40, 8, QUARVEL_CORRUPT_MODEL},
      {"n_beyond_the_bytes", n_at, 2000000, 8, QUARVEL_CORRUPT_MODEL},
      {"n_one_more", n_at, 41, 8, QUARVEL_CORRUPT_MODEL},
      {"n_zero", n_at, 0, 8, QUARVEL_CORRUPT_MODEL},
      {"nine_predictors", p_at, 9, 8, QUARVEL_CORRUPT_MODEL},
      {"one_predictor", p_at, 1, 8, QUARVEL_CORRUPT_MODEL},
      {"nan_in_x", p_at + 8 + 8 * 3, nan_bits, 8, QUARVEL_CORRUPT_MODEL},
  };
  for (const damage& d : damages) {
    std::vector<unsigned char> b = bytes_;
    for (int i = 0; i < d.width; ++i) b[d.at + i] = static_cast<unsigned char>(d.value >> (8 * i));
    reseal(b);
    model_handle m;
    EXPECT_EQ(load(b, m), d.status) << d.name << ": " << model_library().last_error();
    EXPECT_EQ(m.get(), nullptr) << d.name;
  }
  // The tree's counts sit after the fit's arrays: the last counts of the
  // body, found from the end.  A saved cell count and vertex count that the
  // cuts do not rebuild, or that no fit of 40 points makes.
  const size_t n = 40, p = 2;
  const size_t tree_at = p_at + 8 + 8 * (n * p + 4 * n) + 8 * n /*diagonal*/ + 8 * 5 + 8 * p;
  for (std::uint64_t cells : {std::uint64_t(0), std::uint64_t(3), std::uint64_t(1) << 33}) {
    std::vector<unsigned char> b = bytes_;
    put_u64(b, tree_at, cells);
    reseal(b);
    model_handle m;
    EXPECT_EQ(load(b, m), QUARVEL_CORRUPT_MODEL) << cells << ": " << model_library().last_error();
  }
  for (std::uint64_t vertices : {std::uint64_t(3), std::uint64_t(201), ~std::uint64_t(0)}) {
    std::vector<unsigned char> b = bytes_;
    put_u64(b, tree_at + 8, vertices);
    reseal(b);
    model_handle m;
    EXPECT_EQ(load(b, m), QUARVEL_CORRUPT_MODEL) << vertices << ": " << model_library().last_error();
  }
  // Undamaged but resealed: still loads (the offsets above are right).
  std::vector<unsigned char> b = bytes_;
  reseal(b);
  model_handle m;
  EXPECT_EQ(load(b, m), 0);
  EXPECT_EQ(b, bytes_);
}

// Saved models of a few kinds, fitted once, whose fields the cases below
// change behind a rewritten checksum.
struct saved_kind {
  const char* name;
  int n, p;
  std::function<void(quarvel_options&)> options;
  std::function<void(testing::smooth_data&)> data = nullptr;  // changes to the smooth data
};

const saved_kind saved_kinds[] = {
    // statistics "approximate" below 500 points: the exact trace, its
    // diagonal saved, the deltas approximated
    {"interpolate", 40, 2, [](quarvel_options&) {}},
    {"interpolate_approximate_trace", 40, 2, [](quarvel_options& o) { o.trace = "approximate"; }},
    {"interpolate_exact", 40, 1, [](quarvel_options& o) { o.statistics = "exact"; }},
    {"direct_exact", 40, 2, [](quarvel_options& o) { o.surface = "direct", o.statistics = "exact"; }},
    {"none", 40, 2, [](quarvel_options& o) { o.statistics = "none"; }},
    {"robust_direct", 40, 1, [](quarvel_options& o) { o.family = "symmetric", o.surface = "direct"; }},
    {"robust_interpolate_exact", 40, 2, [](quarvel_options& o) { o.family = "symmetric", o.statistics = "exact"; }},
    {"no_residual_df", 10, 1,
     [](quarvel_options& o) { o.surface = "direct", o.statistics = "exact", o.degree = 2, o.span = 0.3; }},
    // Local quadratics at a corner far from all but a few observations:
    // vertex fits that list their weights (operator_maps.h).
    {"listed_maps", 40, 1, [](quarvel_options& o) { o.degree = 2, o.span = 0.5; },
     [](testing::smooth_data& d) {
       for (size_t i = 0; i < d.x.size(); ++i) d.x[i] = i + 6 < d.x.size() ? 3e-5 * i / 40.0 : 1.0 - 0.001 * i / 40.0;
     }},
};

std::vector<unsigned char> saved_bytes_of(const std::string& kind) {
  for (const saved_kind& k : saved_kinds) {
    if (kind != k.name) continue;
    testing::smooth_data d = make_smooth_data(k.n, k.p, 0.2, 5);
    if (k.data) k.data(d);
    quarvel_options o = default_options();
    k.options(o);
    model_handle m = fit_model(o, d.x, d.y, k.p);
    return m.get() != nullptr ? save(m.get()) : std::vector<unsigned char>();
  }
  ADD_FAILURE() << "no saved kind " << kind;
  return {};
}

// What a model that should have been refused gives: its statistics and its
// values, standard errors and intervals at the data's first points.
std::string symptoms(const quarvel_model* m, const testing::saved_layout& l) {
  const auto& api = model_library();
  const quarvel_summary s = testing::read_summary(m);
  std::ostringstream out;
  out << "sd " << s.residual_sd << ", enp " << s.enp << ", trace " << s.trace << ", delta1 " << s.delta1
      << ", delta2 " << s.delta2 << ", df " << s.lookup_df;
  const int n = static_cast<int>(l.n), p = static_cast<int>(l.p), count = 3;
  std::vector<double> x(n * p), points(count * p);
  testing::smooth_data d = make_smooth_data(n, p, 0.2, 5);
  for (int j = 0; j < p; ++j)
    for (int q = 0; q < count; ++q) points[j * count + q] = d.x[j * n + q];
  std::vector<double> v(count), se(count), lower(count), upper(count);
  const bool errors = !std::isnan(s.delta1);
  if (api.predict(m, count, points.data(), v.data(), errors ? se.data() : nullptr) == 0) {
    for (int q = 0; q < count; ++q) out << "; value " << v[q];
    if (errors && api.intervals(m, count, v.data(), se.data(), 0.95, QUARVEL_INTERVAL_CONFIDENCE, lower.data(),
                                upper.data()) == 0)
      for (int q = 0; q < count; ++q) out << "; se " << se[q] << " [" << lower[q] << ", " << upper[q] << "]";
  }
  return out.str();
}

// One saved field changed, the checksum written again: the load is refused
// with status 22 and a reason that names the field.
struct hostile_field {
  const char* name;
  const char* kind;
  std::function<void(std::vector<unsigned char>&, const testing::saved_layout&)> change;
  const char* field;
};

void PrintTo(const hostile_field& c, std::ostream* os) { *os << c.name; }

class HostileField : public ::testing::TestWithParam<hostile_field> {};

TEST_P(HostileField, IsRefusedNamingTheField) {
  const hostile_field& c = GetParam();
  std::vector<unsigned char> b = saved_bytes_of(c.kind);
  ASSERT_FALSE(b.empty());
  const testing::saved_layout l = testing::layout_of(b);
  ASSERT_EQ(l.checksum + 8, b.size());
  {
    model_handle m;
    ASSERT_EQ(load(b, m), 0) << "the unchanged model: " << model_library().last_error();
  }
  c.change(b, l);
  reseal(b);
  quarvel_model* const untouched = reinterpret_cast<quarvel_model*>(&b);
  quarvel_model* m = untouched;
  const int status = model_library().model_load(b.data(), b.size(), &m);
  if (status == 0) {
    model_handle loaded(m);
    ADD_FAILURE() << "loaded with status 0: " << symptoms(m, l);
    return;
  }
  EXPECT_EQ(status, QUARVEL_CORRUPT_MODEL);
  EXPECT_EQ(m, untouched);
  const std::string reason = model_library().last_error();
  EXPECT_NE(reason.find(std::string("the saved ") + c.field), std::string::npos) << reason;
}

using layout = testing::saved_layout;
using bytes = std::vector<unsigned char>;

double f64_at(const bytes& b, size_t at) { return testing::get_f64(b, at); }

// The value one step of `ulps` units in the last place away.
double ulps_away(double v, int ulps) {
  for (int i = 0; i < std::abs(ulps); ++i) v = std::nextafter(v, ulps > 0 ? INFINITY : -INFINITY);
  return v;
}

// The first vertex (from 0) whose map lists at least `count` observations
// (the vertex count when none does).
size_t listed_vertex(const layout& l, size_t count) {
  return static_cast<size_t>(
      std::find_if(l.listed_count.begin(), l.listed_count.end(), [&](size_t c) { return c >= count; }) -
      l.listed_count.begin());
}

const hostile_field hostile_fields[] = {
    // The faults a first adversarial pass found.
    {"negative_residual_sd", "interpolate", [](bytes& b, const layout& l) { put_f64(b, l.residual_sd, -1); },
     "residual sd"},
    {"negative_delta2", "interpolate", [](bytes& b, const layout& l) { put_f64(b, l.delta2, -1); }, "delta2"},
    {"negative_trace_nan_enp", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.trace, -5), put_f64(b, l.enp, NAN); }, "trace"},
    {"nan_vertex_slope", "interpolate", [](bytes& b, const layout& l) { put_f64(b, l.vertex_of(5, 1), NAN); },
     "vertex"},
    {"every_vertex_value_infinite", "interpolate",
     [](bytes& b, const layout& l) {
       for (size_t v = 0; v < l.vertices; ++v) put_f64(b, l.vertex_of(v, 0), INFINITY);
     },
     "vertex"},
    {"tiny_scale", "interpolate", [](bytes& b, const layout& l) { put_f64(b, l.scales, 1e-300); }, "scale"},
    // Fields computed again from the data.
    {"scale_one_ulp_up", "direct_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.scales + 8, ulps_away(f64_at(b, l.scales + 8), 1)); }, "scale"},
    {"constant_predictor", "interpolate",
     [](bytes& b, const layout& l) {
       for (size_t i = 0; i < l.n; ++i) put_f64(b, l.x + 8 * (l.n + i), 0.5);
     },
     "scale"},
    {"box_bound_one_ulp_out", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.box, ulps_away(f64_at(b, l.box), -1)); }, "tree"},
    {"cut_moved_inside_its_cell", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.cut_of(0) + 1, ulps_away(f64_at(b, l.cut_of(0) + 1), 1000)); },
     "tree"},
    {"vertex_value_nudged", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.vertex_of(0, 0), f64_at(b, l.vertex_of(0, 0)) + 1e-3); },
     "fitted value"},
    {"fitted_value_off_the_surface", "robust_interpolate_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.fitted + 8 * 3, ulps_away(f64_at(b, l.fitted + 8 * 3), 1)); },
     "fitted value"},
    {"direct_fitted_value_nan", "direct_exact", [](bytes& b, const layout& l) { put_f64(b, l.fitted + 16, NAN); },
     "fitted value"},
    {"trace_of_the_approximation_doubled", "interpolate_approximate_trace",
     [](bytes& b, const layout& l) { put_f64(b, l.trace, 2 * f64_at(b, l.trace)); }, "trace"},
    {"diagonal_entry_changed", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.operator_diagonal, f64_at(b, l.operator_diagonal) + 0.01); },
     "trace"},
    {"diagonal_entry_nan", "direct_exact", [](bytes& b, const layout& l) { put_f64(b, l.operator_diagonal + 8, NAN); },
     "operator diagonal"},
    // Weights.
    {"gaussian_combined_weight_halved", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.combined + 8, 0.5 * f64_at(b, l.combined + 8)); },
     "combined weight"},
    {"robust_combined_weight_above_prior", "robust_direct",
     [](bytes& b, const layout& l) { put_f64(b, l.combined, 2 * f64_at(b, l.prior)); }, "combined weight"},
    {"pseudovalue_infinite", "robust_direct", [](bytes& b, const layout& l) { put_f64(b, l.pseudovalues, INFINITY); },
     "pseudovalue"},
    // Exact statistics: the relations every operator keeps.
    {"exact_trace_off_the_diagonal", "direct_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.trace, f64_at(b, l.trace) + 1); }, "trace"},
    {"interpolated_exact_trace_off_the_diagonal", "interpolate_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.trace, f64_at(b, l.trace) + 1); }, "trace"},
    {"exact_negative_delta1", "direct_exact", [](bytes& b, const layout& l) { put_f64(b, l.delta1, -1); }, "delta1"},
    {"exact_delta2_above_delta1_squared", "interpolate_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.delta2, 2 * f64_at(b, l.delta1) * f64_at(b, l.delta1)); },
     "delta2"},
    {"exact_negative_delta2", "direct_exact", [](bytes& b, const layout& l) { put_f64(b, l.delta2, -1); }, "delta2"},
    {"enp_one_ulp_off", "direct_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.enp, ulps_away(f64_at(b, l.enp), 1)); },
     "equivalent number of parameters"},
    {"exact_trace_and_enp_changed_together", "interpolate_exact",
     [](bytes& b, const layout& l) {
       // A trace that the diagonal rounds to and a consistent enp: below
       // trace^2 / n, which no operator gives.
       const double trace = -5, delta1 = f64_at(b, l.delta1);
       for (size_t i = 0; i < l.n; ++i) put_f64(b, l.operator_diagonal + 8 * i, trace / static_cast<double>(l.n));
       double sum = 0;
       for (size_t i = 0; i < l.n; ++i) sum += f64_at(b, l.operator_diagonal + 8 * i);
       put_f64(b, l.trace, sum);
       put_f64(b, l.enp, 2.0 * sum + delta1 - static_cast<double>(l.n));
     },
     "equivalent number of parameters"},
    {"exact_residual_sd_one_percent_up", "direct_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.residual_sd, 1.01 * f64_at(b, l.residual_sd)); }, "residual sd"},
    {"residual_sd_without_residual_df", "no_residual_df", [](bytes& b, const layout& l) { put_f64(b, l.residual_sd, 0.1); },
     "residual sd"},
    {"robust_negative_residual_sd", "robust_interpolate_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.residual_sd, -1); }, "residual sd"},
    {"robust_nan_residual_sd", "robust_direct", [](bytes& b, const layout& l) { put_f64(b, l.residual_sd, NAN); },
     "residual sd"},
    // The solution maps of the vertex fits.
    {"map_kept_mark_two", "interpolate", [](bytes& b, const layout& l) { b[l.maps] = 2; }, "operator maps are marked"},
    {"map_terms_one_more", "interpolate", [](bytes& b, const layout& l) { put_u64(b, l.maps + 1, l.terms + 1); },
     "operator maps have"},
    {"map_form_two", "interpolate", [](bytes& b, const layout& l) { b[l.map_at[1]] = 2; }, "operator map of vertex 2"},
    {"map_radius_negative", "interpolate", [](bytes& b, const layout& l) { put_f64(b, l.map_at[0] + 1, -1); },
     "operator map"},
    {"map_entry_nan", "robust_interpolate_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.map_at[3] + 9 + 8, NAN); }, "operator map"},
    {"map_diagonal_negative", "robust_interpolate_exact",
     [](bytes& b, const layout& l) { put_f64(b, l.map_at[2] + 9, -f64_at(b, l.map_at[2] + 9)); }, "operator map"},
    {"map_entry_nudged", "interpolate",
     [](bytes& b, const layout& l) { put_f64(b, l.map_at[4] + 9, 1.001 * f64_at(b, l.map_at[4] + 9)); },
     "operator map"},
    {"map_listed_out_of_order", "listed_maps",
     [](bytes& b, const layout& l) {
       const size_t v = listed_vertex(l, 2);
       ASSERT_LT(v, l.map_at.size());
       const size_t first = get_u64(b, l.map_at[v] + 9);
       put_u64(b, l.map_at[v] + 9, get_u64(b, l.map_at[v] + 17));
       put_u64(b, l.map_at[v] + 17, first);
     },
     "operator map"},
    {"map_listed_beyond_the_data", "listed_maps",
     [](bytes& b, const layout& l) {
       const size_t v = listed_vertex(l, 1);
       ASSERT_LT(v, l.map_at.size());
       put_u64(b, l.map_at[v] + 1, l.n + 1);
     },
     "operator map"},
    // Statistics "none" computes none.
    {"none_with_a_trace", "none", [](bytes& b, const layout& l) { put_f64(b, l.trace, 1); }, "trace"},
    {"none_with_delta1", "none", [](bytes& b, const layout& l) { put_f64(b, l.delta1, 3); }, "delta1"},
    {"none_with_a_residual_sd", "none",
     [](bytes& b, const layout& l) { put_f64(b, l.residual_sd, 0.5), put_f64(b, l.enp, NAN); }, "residual sd"},
};

INSTANTIATE_TEST_SUITE_P(Fields, HostileField, ::testing::ValuesIn(hostile_fields),
                         [](const ::testing::TestParamInfo<hostile_field>& info) { return std::string(info.param.name); });

// A model saved in format 1 (before the solution maps were kept: the bytes
// of format 2 without them) loads, makes its maps from its data as its fit
// made them, and is the same model: bitwise the same standard errors and
// the bytes of format 2 when saved again.
TEST(SavedFormats, AModelOfTheFirstFormatLoadsAndMakesItsMapsAsItsFit) {
  for (const char* kind : {"interpolate", "robust_interpolate_exact", "listed_maps", "interpolate_exact"}) {
    SCOPED_TRACE(kind);
    const bytes current = saved_bytes_of(kind);
    const layout l = testing::layout_of(current);
    ASSERT_GT(l.maps, 0u);
    bytes first(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(l.maps));
    first.resize(first.size() + 8);
    first[8] = 1;
    put_u64(first, 16, first.size());
    reseal(first);
    model_handle from_first, from_current;
    ASSERT_EQ(load(first, from_first), 0) << model_library().last_error();
    ASSERT_EQ(load(current, from_current), 0) << model_library().last_error();
    const std::vector<double> points = points_around(static_cast<int>(l.p));
    const int n = static_cast<int>(l.n), p = static_cast<int>(l.p);
    EXPECT_TRUE(same_bits(everything(from_first.get(), n, p, points), everything(from_current.get(), n, p, points)));
    EXPECT_EQ(save(from_first.get()), current);
  }
}

}  // namespace
}  // namespace quarvel
