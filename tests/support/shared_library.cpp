/*
 * Opens the shared library, looks up its entry and calls it on buffers prepared for one job. The
 * result starts out holding the sentinels and the preset error, so it comes back in that state if
 * no entry was found. A nonzero return value fails the test.
 */
#include "support/shared_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace quarvel::testing {

std::string shared_library_path() {
#ifdef QUARVEL_LIBRARY_PATH
  return QUARVEL_LIBRARY_PATH;
#else
  return "libquarvel.so";
#endif
}

entry_function load_entry() {
  // The static handle means dlopen is tried once, even if it fails; the symbol is looked up at
  // each call.
  static void* handle = dlopen(shared_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "cannot load " << shared_library_path() << ": " << dlerror();
    return nullptr;
  }
  return reinterpret_cast<entry_function>(dlsym(handle, "quarveldll"));
}

entry_result call_entry(const std::vector<double>& x, const std::vector<double>& y, double n, double p,
                        const std::vector<double>& new_points, double m, double degree, double error_preset,
                        double sentinel) {
  entry_result r;
  // Buffer sizes come from the vectors, not from n and m. A p below 1 divides by 1, which avoids a
  // division by zero.
  const size_t nn = y.size(), mm = new_points.size() / (p >= 1 ? size_t(p) : 1);
  r.fitted.assign(nn, sentinel);
  r.predicted.assign(mm, sentinel);
  r.new_points = new_points;
  r.error = error_preset;
  entry_function f = load_entry();
  if (f == nullptr) return r;
  EXPECT_EQ(f(x.data(), y.data(), &n, &p, r.fitted.data(), r.predicted.data(), r.new_points.data(), &m, nullptr,
              &degree, nullptr, &r.error),
            0);
  return r;
}

}  // namespace quarvel::testing
