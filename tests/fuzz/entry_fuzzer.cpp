// libFuzzer target: every input is decoded into one call of the exported
// entry (hostile counts, extreme and tied values, null addresses) and the
// call's promises are checked.  A broken promise aborts, like a crash or a
// sanitizer report, so the fuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/entry_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quarvel::testing::entry_call call = quarvel::testing::decode_entry_input(data, size);
  const std::string fault = quarvel::testing::check_entry_call(call);
  if (!fault.empty()) {
    std::fprintf(stderr, "entry promise broken: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
