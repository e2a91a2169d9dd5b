// Loads the shared library the way a host does (dlopen / dlsym) and calls
// its entry.
#pragma once

#include <string>
#include <vector>

namespace quarvel::testing {

using entry_function = int (*)(const double*, const double*, const double*, const double*, double*, double*,
                               double*, const double*, const void*, const double*, const void*, double*);

// The path of the built shared library.
std::string shared_library_path();

// quarveldll from the shared library (loaded once); fails the test if absent.
entry_function load_entry();

// One call with the data of a smoothing job.  `error` starts at
// error_preset; fitted and predicted are pre-filled with `sentinel`.
struct entry_result {
  std::vector<double> fitted;
  std::vector<double> predicted;
  std::vector<double> new_points;  // as left by the call
  double error = 0;
};
entry_result call_entry(const std::vector<double>& x, const std::vector<double>& y, double n, double p,
                        const std::vector<double>& new_points, double m, double degree = 1.0,
                        double error_preset = 0.0, double sentinel = -12345.0);

}  // namespace quarvel::testing
