// The library's own level-1 BLAS (used where no system BLAS exists) against
// the system BLAS on the same vectors: every result must agree within a few
// units in the last place, including overflow, underflow, zero, strided and
// reversed walks, and n = 0 or 1.
#include <cblas.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "linalg/portable/blas_level1.h"

namespace quarvel::blas {
namespace {

constexpr std::int64_t max_ulps = 4;

// Distance in units in the last place between two doubles; equal
// infinities and two NaNs count as 0 apart, anything against NaN as far.
std::int64_t ulp_distance(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<std::int64_t>::max();
  if (a == b) return 0;
  auto ordered = [](double v) {
    std::int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
  };
  const std::int64_t ia = ordered(a), ib = ordered(b);
  return ia > ib ? ia - ib : ib - ia;
}

::testing::AssertionResult close_in_ulps(double ours, double system) {
  const std::int64_t d = ulp_distance(ours, system);
  if (d <= max_ulps) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "portable " << ours << " vs system " << system << " (" << d << " ulps)";
}

void expect_same_vectors(const std::vector<double>& ours, const std::vector<double>& system, const char* what) {
  ASSERT_EQ(ours.size(), system.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_TRUE(close_in_ulps(ours[i], system[i])) << what << " element " << i;
}

// How the values of a test vector are made.
enum class fill { ordinary, tiny, huge, mixed_scale, zero, subnormal, with_infinity };

// A deterministic value for element i of a vector of the given kind; `salt`
// makes x and y differ.
double value(fill kind, int i, int salt) {
  // A fixed pseudo-random mantissa in [0.5, 1.5) and an alternating sign.
  const std::uint64_t h =
      (static_cast<std::uint64_t>(i) * 2654435761u + static_cast<std::uint64_t>(salt) * 40503u) % 1000003u;
  const double m = 0.5 + static_cast<double>(h) / 1000003.0;
  const double sign = ((i + salt) % 3 == 0) ? -1.0 : 1.0;
  switch (kind) {
    case fill::ordinary:
      return sign * m * (1 + i % 7);
    case fill::tiny:
      return sign * m * 1e-300;
    case fill::huge:
      return sign * m * 1e300;
    case fill::mixed_scale: {
      // Tiny, mid-range and huge values side by side, so that every
      // accumulator of the norm is used and has to be combined.
      static const double scales[] = {1e-310, 1e-200, 1.0, 1e-160, 1e160, 3e-5, 1e250};
      return sign * m * scales[i % 7];
    }
    case fill::zero:
      return 0.0;
    case fill::subnormal:
      return sign * m * 4e-320;
    case fill::with_infinity:
      return i == 2 ? -std::numeric_limits<double>::infinity() : sign * m;
  }
  return 0.0;
}

// A strided vector: storage for 1 + (n - 1) * |inc| elements (at least one),
// every stored element filled so that untouched gaps are checked too.
std::vector<double> strided(fill kind, int n, int inc, int salt) {
  const int len = n <= 0 ? 1 : 1 + (n - 1) * std::abs(inc);
  std::vector<double> v(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) v[static_cast<std::size_t>(i)] = value(kind, i, salt);
  return v;
}

struct vector_case {
  const char* name;
  fill x_fill, y_fill;
  int n, incx, incy;
};

std::ostream& operator<<(std::ostream& os, const vector_case& c) {
  return os << c.name << " (n " << c.n << ", incx " << c.incx << ", incy " << c.incy << ")";
}

const vector_case vector_cases[] = {
    {"empty", fill::ordinary, fill::ordinary, 0, 1, 1},
    {"single", fill::ordinary, fill::ordinary, 1, 1, 1},
    {"ordinary", fill::ordinary, fill::ordinary, 37, 1, 1},
    {"tiny", fill::tiny, fill::tiny, 23, 1, 1},
    {"huge", fill::huge, fill::huge, 23, 1, 1},
    {"huge_against_tiny", fill::huge, fill::tiny, 19, 1, 1},
    {"mixed_scale", fill::mixed_scale, fill::ordinary, 41, 1, 1},
    {"zero", fill::zero, fill::zero, 11, 1, 1},
    {"subnormal", fill::subnormal, fill::ordinary, 13, 1, 1},
    {"with_infinity", fill::with_infinity, fill::ordinary, 9, 1, 1},
    {"strided", fill::ordinary, fill::mixed_scale, 17, 3, 2},
    {"reversed_x", fill::ordinary, fill::ordinary, 16, -2, 1},
    {"both_reversed", fill::mixed_scale, fill::ordinary, 15, -1, -3},
    {"single_strided", fill::huge, fill::tiny, 1, 4, -5},
};

// The layer states the reference BLAS's semantics, so it is compared with the
// system BLAS only when that is the reference one: OpenBLAS rounds and
// scales differently at the extremes (dnrm2, drotg near overflow).
bool system_blas_is_reference() { return dlsym(RTLD_DEFAULT, "openblas_get_config") == nullptr; }

class PortableBlasVectors : public ::testing::TestWithParam<vector_case> {
 protected:
  void SetUp() override {
    if (!system_blas_is_reference()) GTEST_SKIP() << "the system BLAS is not the reference BLAS";
    const vector_case& c = GetParam();
    x = strided(c.x_fill, c.n, c.incx, 1);
    y = strided(c.y_fill, c.n, c.incy, 2);
  }
  std::vector<double> x, y;
};

TEST_P(PortableBlasVectors, DotProduct) {
  const vector_case& c = GetParam();
  EXPECT_TRUE(close_in_ulps(portable::ddot(c.n, x.data(), c.incx, y.data(), c.incy),
                            cblas_ddot(c.n, x.data(), c.incx, y.data(), c.incy)));
}

TEST_P(PortableBlasVectors, Norm) {
  const vector_case& c = GetParam();
  // Both fills of the case, walked forward (the norm's increment is positive).
  const int inc = std::abs(c.incx);
  for (fill kind : {c.x_fill, c.y_fill}) {
    std::vector<double> v = strided(kind, c.n, inc, 1);
    EXPECT_TRUE(close_in_ulps(portable::dnrm2(c.n, v.data(), inc), cblas_dnrm2(c.n, v.data(), inc)));
  }
}

TEST_P(PortableBlasVectors, Axpy) {
  const vector_case& c = GetParam();
  for (double alpha : {-2.5, 0.0, 1e-300, 3e250}) {
    std::vector<double> ours = y, system = y;
    portable::daxpy(c.n, alpha, x.data(), c.incx, ours.data(), c.incy);
    cblas_daxpy(c.n, alpha, x.data(), c.incx, system.data(), c.incy);
    expect_same_vectors(ours, system, "daxpy");
  }
}

TEST_P(PortableBlasVectors, Scale) {
  const vector_case& c = GetParam();
  const int inc = std::abs(c.incx);
  std::vector<double> v = strided(c.x_fill, c.n, inc, 1);
  for (double alpha : {-3.0, 0.0, 1e200, 1e-200}) {
    std::vector<double> ours = v, system = v;
    portable::dscal(c.n, alpha, ours.data(), inc);
    cblas_dscal(c.n, alpha, system.data(), inc);
    expect_same_vectors(ours, system, "dscal");
  }
}

TEST_P(PortableBlasVectors, SwapAndCopy) {
  const vector_case& c = GetParam();
  std::vector<double> ox = x, oy = y, sx = x, sy = y;
  portable::dswap(c.n, ox.data(), c.incx, oy.data(), c.incy);
  cblas_dswap(c.n, sx.data(), c.incx, sy.data(), c.incy);
  expect_same_vectors(ox, sx, "dswap x");
  expect_same_vectors(oy, sy, "dswap y");

  std::vector<double> oc = y, sc = y;
  portable::dcopy(c.n, x.data(), c.incx, oc.data(), c.incy);
  cblas_dcopy(c.n, x.data(), c.incx, sc.data(), c.incy);
  expect_same_vectors(oc, sc, "dcopy");
}

TEST_P(PortableBlasVectors, Rotation) {
  const vector_case& c = GetParam();
  const double angle_c = std::cos(0.7), angle_s = std::sin(0.7);
  const double rotations[][2] = {{0.6, 0.8}, {angle_c, -angle_s}, {1.0, 0.0}, {0.0, 1.0}};
  for (const auto& cs : rotations) {
    std::vector<double> ox = x, oy = y, sx = x, sy = y;
    portable::drot(c.n, ox.data(), c.incx, oy.data(), c.incy, cs[0], cs[1]);
    cblas_drot(c.n, sx.data(), c.incx, sy.data(), c.incy, cs[0], cs[1]);
    expect_same_vectors(ox, sx, "drot x");
    expect_same_vectors(oy, sy, "drot y");
  }
}

TEST_P(PortableBlasVectors, IndexOfLargest) {
  const vector_case& c = GetParam();
  const int inc = std::abs(c.incx);
  std::vector<double> v = strided(c.x_fill, c.n, inc, 1);
  // CBLAS counts from 0 and leaves n < 1 to the caller.
  const int system = c.n < 1 ? 0 : static_cast<int>(cblas_idamax(c.n, v.data(), inc)) + 1;
  EXPECT_EQ(portable::idamax(c.n, v.data(), inc), system);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortableBlasVectors, ::testing::ValuesIn(vector_cases),
                         [](const ::testing::TestParamInfo<vector_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(PortableBlasIndexOfLargest, FirstOfTiesAndNoElements) {
  const double v[] = {1.0, -4.0, 2.0, 4.0, -4.0};
  EXPECT_EQ(portable::idamax(5, v, 1), 2);
  EXPECT_EQ(portable::idamax(3, v, 2), 3);  // stride 2 sees 1, 2, -4
  EXPECT_EQ(portable::idamax(0, v, 1), 0);
  EXPECT_EQ(portable::idamax(5, v, 0), 0);
  EXPECT_EQ(portable::idamax(5, v, -1), 0);
}

// drotg on pairs of every sign, ties, zeros and extreme magnitudes.
struct rotation_case {
  const char* name;
  double a, b;
};

std::ostream& operator<<(std::ostream& os, const rotation_case& c) {
  return os << c.name << " (a " << c.a << ", b " << c.b << ")";
}

const rotation_case rotation_cases[] = {
    {"both_zero", 0.0, 0.0},
    {"b_zero", -2.0, 0.0},
    {"a_zero", 0.0, -2.0},
    {"a_larger", 4.0, -3.0},
    {"a_larger_negative", -4.0, 3.0},
    {"b_larger", 3.0, 4.0},
    {"b_larger_negative", 3.0, -4.0},
    {"tie", 5.0, 5.0},
    {"tie_b_negative", 5.0, -5.0},
    {"tie_a_negative", -5.0, 5.0},
    {"huge", 1e308, -1.7e307},
    {"huge_tie", -1.2e308, 1.2e308},
    {"r_overflows", 1e308, -1.7e308},
    {"tiny", 1e-300, 2e-300},
    {"subnormal", 3e-320, -5e-321},
    {"far_apart", 1.0, 1e-20},
    {"far_apart_b", -1e-20, 1.0},
    {"huge_and_tiny", 1e300, 1e-300},
};

class PortableRotg : public ::testing::TestWithParam<rotation_case> {};

TEST_P(PortableRotg, AgreesWithSystemBlas) {
  if (!system_blas_is_reference()) GTEST_SKIP() << "the system BLAS is not the reference BLAS";
  const rotation_case& rc = GetParam();
  double oa = rc.a, ob = rc.b, oc = -7, os = -7;
  double sa = rc.a, sb = rc.b, sc = -7, ss = -7;
  portable::drotg(oa, ob, oc, os);
  cblas_drotg(&sa, &sb, &sc, &ss);
  EXPECT_TRUE(close_in_ulps(oa, sa)) << "r";
  EXPECT_TRUE(close_in_ulps(ob, sb)) << "z";
  EXPECT_TRUE(close_in_ulps(oc, sc)) << "c";
  EXPECT_TRUE(close_in_ulps(os, ss)) << "s";
}

TEST_P(PortableRotg, RotatesAndReconstructs) {
  const rotation_case& rc = GetParam();
  double r = rc.a, z = rc.b, c = -7, s = -7;
  portable::drotg(r, z, c, s);
  if (std::isinf(r)) {
    // sqrt(a^2 + b^2) beyond the largest double: r overflows, c = s = 0.
    EXPECT_EQ(c, 0.0);
    EXPECT_EQ(s, 0.0);
    return;
  }
  // Rounding of r, in the subnormal range only to a fixed absolute grid.
  const double eps = std::numeric_limits<double>::epsilon() + std::numeric_limits<double>::denorm_min() / std::fabs(r);
  if (rc.a == 0 && rc.b == 0) {
    EXPECT_EQ(c, 1.0);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(z, 0.0);
    return;
  }
  // The sign of r follows the larger of a and b, b on a tie.
  const double leader = std::fabs(rc.a) > std::fabs(rc.b) ? rc.a : rc.b;
  EXPECT_EQ(std::signbit(r), std::signbit(leader));
  EXPECT_NEAR(c * c + s * s, 1.0, 4 * eps);
  // [c s; -s c] (a, b) = (r, 0), measured against the scale of r.
  EXPECT_NEAR(c * (rc.a / r) + s * (rc.b / r), 1.0, 4 * eps);
  EXPECT_NEAR(-s * (rc.a / r) + c * (rc.b / r), 0.0, 4 * eps);
  // z gives back c and s.
  double zc, zs;
  if (std::fabs(z) < 1) {
    zs = z;
    zc = std::sqrt(1 - z * z);
  } else if (z == 1) {
    zc = 0;
    zs = 1;
  } else {
    zc = 1 / z;
    zs = std::sqrt(1 - zc * zc);
  }
  EXPECT_NEAR(zc, c, 4 * eps);
  EXPECT_NEAR(zs, s, 4 * eps);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortableRotg, ::testing::ValuesIn(rotation_cases),
                         [](const ::testing::TestParamInfo<rotation_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quarvel::blas
