// Sums over long vectors in four interleaved partial sums.
//
// A sum of products taken one term after the other waits for each addition
// before the next (a chain as long as the vector); four partial sums, term i
// of a run added to partial sum i mod 4, advance side by side and vectorise.
// The order is fixed by the code, not by the compiler or the machine: runs
// of a pass are added in the order they come, and the total is
// (s0 + s1) + (s2 + s3), so a result depends on its data alone.
#pragma once

#include "linalg/index1.h"

namespace quarvel {

struct lane_sum {
  double s[4] = {0.0, 0.0, 0.0, 0.0};

  double total() const { return (s[0] + s[1]) + (s[2] + s[3]); }

  // Adds x(r) * y(r), r = 0..len-1, term r into partial sum r mod 4.  Runs
  // of a pass whose lengths are multiples of 4 keep the terms of the whole
  // pass in that rotation.
  void add_products(const double* x, const double* y, index_t len) {
    double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
    index_t r = 0;
    for (; r + 4 <= len; r += 4) {
      s0 += x[r] * y[r];
      s1 += x[r + 1] * y[r + 1];
      s2 += x[r + 2] * y[r + 2];
      s3 += x[r + 3] * y[r + 3];
    }
    if (r < len) s0 += x[r] * y[r];
    if (r + 1 < len) s1 += x[r + 1] * y[r + 1];
    if (r + 2 < len) s2 += x[r + 2] * y[r + 2];
    s[0] = s0;
    s[1] = s1;
    s[2] = s2;
    s[3] = s3;
  }

  void add_squares(const double* x, index_t len) { add_products(x, x, len); }
};

}  // namespace quarvel
