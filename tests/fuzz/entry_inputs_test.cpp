// Replays fuzzer inputs through the same decoding and checks as the fuzzer:
// every input that ever broke a promise (tests/fuzz/regressions/), the seed
// corpus (tests/fuzz/corpus/), and a table of hand-made hostile calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/entry_input.h"

namespace quarvel {
namespace {

using testing::check_entry_call;
using testing::decode_entry_input;
using testing::entry_call;

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> files_in(const char* folder) {
  const fs::path dir = fs::path(__FILE__).parent_path() / folder;
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class SavedInputs : public ::testing::TestWithParam<const char*> {};

TEST_P(SavedInputs, KeepEveryPromise) {
  const std::vector<fs::path> files = files_in(GetParam());
  // Regressions may be few, but the corpus must be there.
  if (std::string(GetParam()) == "corpus") {
    ASSERT_FALSE(files.empty());
  }
  for (const fs::path& file : files) {
    const std::vector<std::uint8_t> bytes = read_bytes(file);
    EXPECT_EQ(check_entry_call(decode_entry_input(bytes.data(), bytes.size())), "") << file.filename();
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SavedInputs, ::testing::Values("regressions", "corpus"));

// Hand-made calls, each written as the bytes the decoder reads: flags (below
// 16: a null mask follows), p, n, m, the degree and error-preset selectors,
// then for x, y and the new points a source header (mode, constant, scale
// exponent, offset) and their values.  Bytes past the end read as 0 and a
// short array is completed by a fixed pattern.
struct byte_case {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

const byte_case byte_cases[] = {
    {"empty input", {}},
    {"one predictor", {0x10, 1, 60, 5, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}},
    {"both method keys", {0x10, 2, 0x81, 0xF4, 9, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}},
    {"eight predictors", {0x10, 8, 16, 8, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}},
    {"nine predictors", {0x10, 9, 40, 3}},
    {"no predictor", {0x10, 0, 40, 3}},
    {"hostile counts", {0x10, 0xE0, 0xE1, 0xE2}},
    {"NaN observation count", {0x10, 2, 0xE0, 3}},
    {"count past the int range", {0x10, 1, 0xE9, 3}},
    {"fractional counts", {0x10, 0xF1, 3, 0xF8, 40, 0xF0, 20}},
    {"negative new point count", {0x10, 1, 40, 0xE3}},
    {"too few observations", {0x10, 3, 2, 2}},
    {"every null address", {0x03, 0xFF}},
    {"null arrays with zero counts", {0x00, 0x1F, 1, 0, 0}},
    {"null error argument", {0x02, 0x00, 1, 40, 3}},
    {"all predictor values tied", {0x10, 2, 80, 5, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}},
    {"three levels of ties", {0x10, 1, 90, 5, 0, 0, 12, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}},
    {"subnormal spread", {0x10, 2, 70, 5, 0, 0, 4, 0, 0x80, 0, 4, 0, 0, 0, 4, 0, 0x80, 0}},
    {"huge spread", {0x10, 2, 70, 5, 0, 0, 4, 0, 0x7F, 0, 4, 0, 0x7F, 0, 4, 0, 0x7F, 0}},
    {"spread of a few rounding units", {0x10, 2, 70, 5, 0, 0, 4, 0, 0xFA, 6, 4, 0, 0, 0, 4, 0, 0xFA, 6}},
    {"special values", {0x10, 1, 12, 4, 0, 0, 3, 0, 0, 0, 0xF0, 0xF1, 0xF2, 0xF3}},
    {"raw bit patterns", {0x10, 1, 12, 2, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 0x7F}},
    {"signalling NaN new point, one predictor",
     {0x10, 1, 40, 2, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0xF4, 0x7F}},
    {"NaN new point", {0x10, 2, 60, 4, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0xF0, 10, 20, 30}},
    {"degree flags and presets", {0x11, 1, 50, 3, 5, 3}},
};

void PrintTo(const byte_case& c, std::ostream* os) { *os << c.name; }

class ByteCases : public ::testing::TestWithParam<byte_case> {};

TEST_P(ByteCases, KeepEveryPromise) {
  const std::vector<std::uint8_t>& b = GetParam().bytes;
  EXPECT_EQ(check_entry_call(decode_entry_input(b.data(), b.size())), "");
}

INSTANTIATE_TEST_SUITE_P(Fuzz, ByteCases, ::testing::ValuesIn(byte_cases),
                         [](const ::testing::TestParamInfo<byte_case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The decoder itself: whatever the count bytes, the arrays stay within the
// work bounds that keep one input to milliseconds.
TEST(EntryInputDecoder, CountsStayWithinTheWorkBounds) {
  for (int p = 0; p < 256; ++p)
    for (int n : {0x7F, 0x80, 0xA0, 0xDF, 0xE0, 0xEF, 0xF0, 0xFF}) {
      const std::vector<std::uint8_t> b = {0x10, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(n), 0xFF,
                                           0xFF, 0xFF};
      const entry_call c = decode_entry_input(b.data(), b.size());
      const int predictors = c.p >= 1 && c.p < 9 ? static_cast<int>(c.p) : 0;
      EXPECT_LE(c.y.size(), static_cast<std::size_t>(testing::max_decoded_observations_for(predictors)));
      EXPECT_EQ(c.x.size(), c.y.size() * static_cast<std::size_t>(predictors));
      EXPECT_LE(c.new_points.size(), static_cast<std::size_t>(testing::max_decoded_new_points) * 8);
      EXPECT_EQ(c.fitted_length, c.y.size());
    }
}

}  // namespace
}  // namespace quarvel
