// Replays inputs of the model-load fuzzer through the shared library with
// the fuzzer's checks: every input that ever broke a promise
// (tests/fuzz/model_regressions/), the seeds, and the seeds with every
// byte changed in turn behind a rewritten checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/model_load_input.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::check_model_load_input;
using testing::model_library;

TEST(ModelLoadInputs, RegressionsKeepTheirPromises) {
  const fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "model_regressions";
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string()[0] == '.') continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(check_model_load_input(model_library(), bytes.data(), bytes.size()), "") << e.path();
  }
}

TEST(ModelLoadInputs, SeedsAndEveryResealedByteChange) {
  const auto seeds = testing::model_load_seeds(model_library());
  ASSERT_EQ(seeds.size(), 8u);
  int without_data = 0;
  for (const auto& seed : seeds) {
    EXPECT_EQ(check_model_load_input(model_library(), seed.data(), seed.size()), "");
    // The seeds saved without data load (and keep the promises of such a
    // model: they predict and save back into the same bytes).
    if (seed[1 + 12] == 1) {
      ++without_data;
      const std::vector<unsigned char> bytes = testing::model_load_bytes(seed.data(), seed.size());
      quarvel_model* m = nullptr;
      EXPECT_EQ(model_library().model_load(bytes.data(), bytes.size(), &m), 0) << model_library().last_error();
      model_library().model_free(m);
    }
    std::vector<std::uint8_t> b = seed;
    b[0] = 1;  // reseal after the change
    for (std::size_t at = 1; at < b.size(); ++at) {
      for (std::uint8_t change : {std::uint8_t(0x01), std::uint8_t(0x80), std::uint8_t(0xff)}) {
        b[at] ^= change;
        EXPECT_EQ(check_model_load_input(model_library(), b.data(), b.size()), "") << at << " " << int(change);
        b[at] ^= change;
      }
    }
  }
  EXPECT_EQ(without_data, 2);
}

}  // namespace
}  // namespace quarvel
