// Saving and loading models through the library: a loaded model is the
// same model (bitwise predictions, standard errors and read-outs), and no
// truncated, damaged or hostile buffer gets past the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/model_library.h"
#include "support/reference_loess.h"
#include "support/same_bits.h"

namespace quarvel {
namespace {

using testing::default_options;
using testing::fit_model;
using testing::make_smooth_data;
using testing::model_handle;
using testing::model_library;
using testing::predict_values;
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

// The format's checksum, 64-bit FNV-1a of all bytes before the last 8,
// written again after a deliberate change so that the deeper checks are
// reached.
void reseal(std::vector<unsigned char>& b) {
  // The buffer must hold at least 8 bytes, since the result overwrites the last 8, least
  // significant byte first. The loop stops before them, so an old checksum never feeds into the
  // new one.
  std::uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i + 8 < b.size(); ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<unsigned char>(h >> (8 * i));
}

// Writes v least significant byte first whatever the host's byte order. The caller keeps at + 8
// within the buffer, and must call reseal afterwards or the stored checksum no longer matches.
void put_u64(std::vector<unsigned char>& b, size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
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

TEST_P(SaveLoad, TheLoadedModelIsTheSameModel) {
  const saved_case& c = GetParam();
  const int n = 70;
  testing::smooth_data d = make_smooth_data(n, c.p, 0.2, 900 + c.p);
  std::vector<double> w(n);
  // Every ninth weight is zero, starting with the first, so rows without weight are saved too. The
  // others cycle through 0.5, 1.5 and 2.5: rows 1, 2 and 3 get 1.5, 2.5 and 0.5.
  for (int i = 0; i < n; ++i) w[i] = i % 9 == 0 ? 0.0 : 0.5 + i % 3;
  quarvel_options o = default_options();
  o.surface = c.surface;
  o.family = c.family;
  o.statistics = c.statistics;
  o.extrapolate = c.extrapolate;
  o.span = 0.6;
  model_handle original = fit_model(o, d.x, d.y, c.p, c.weights ? &w : nullptr);
  // Points inside and outside the data's range.
  std::vector<double> points = make_smooth_data(30, c.p, 0.0, 77).x;
  // Stretches the points about 0.5, which stays put, while 0 moves to -0.2 and 1 to 1.2.
  for (double& v : points) v = 1.4 * v - 0.2;

  const std::vector<unsigned char> bytes = save(original.get());
  model_handle loaded;
  ASSERT_EQ(load(bytes, loaded), 0) << model_library().last_error();
  EXPECT_TRUE(same_bits(everything(original.get(), n, c.p, points), everything(loaded.get(), n, c.p, points)));
  quarvel_options a, b;
  // The size member is filled in before the calls, as the caller's statement of how large its
  // struct is.
  a.size = b.size = sizeof a;
  ASSERT_EQ(model_library().model_options(original.get(), &a), 0);
  ASSERT_EQ(model_library().model_options(loaded.get(), &b), 0);
  // A byte comparison, so string options held as pointers must be the same pointers in both, not
  // just equal text.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // The same fit also compares as the same data.
  if (std::string(c.statistics) != "none") {
    // A refusal is the expected outcome here, so r is never read.
    quarvel_comparison r;
    EXPECT_EQ(model_library().compare_fits(original.get(), loaded.get(), &r), QUARVEL_NOT_COMPARABLE);
  }
  // Saving the loaded model must give the identical bytes, which also covers state that no getter
  // reads out.
  EXPECT_EQ(save(loaded.get()), bytes);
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
  // The low width bytes of value are written at offset at, so a one-byte code can change without
  // touching its neighbours.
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
  // Some values are impossible in themselves, such as nine predictors. Others, such as 41 rows or
  // one predictor, are plausible alone and must be refused because they disagree with the rest of
  // the bytes.
  const damage damages[] = {
      {"version", 8, 2, 4, QUARVEL_UNSUPPORTED_FORMAT},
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
  // For this model, 148 + 8 * 240 + 320 + 40 + 16 = 2444. The cell count is there and the vertex
  // count 8 bytes later, at 2452.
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
  // Resealing intact bytes must reproduce them exactly. Were this checksum to differ from the
  // library's, many cases above would still see QUARVEL_CORRUPT_MODEL, but from the checksum and
  // not from the content checks.
  reseal(b);
  model_handle m;
  EXPECT_EQ(load(b, m), 0);
  EXPECT_EQ(b, bytes_);
}

}  // namespace
}  // namespace quarvel
