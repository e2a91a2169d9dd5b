#include "support/entry_input.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "quarvel.h"
#include "support/same_bits.h"

namespace quarvel::testing {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double big = std::numeric_limits<double>::max();
constexpr double tiny = std::numeric_limits<double>::min();
constexpr double subnormal = std::numeric_limits<double>::denorm_min();
constexpr double eps = std::numeric_limits<double>::epsilon();

// Reads bytes in order; past the end every byte reads as 0 and exhausted()
// turns true, so any input, the empty one included, decodes to a call.
class byte_reader {
 public:
  byte_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool exhausted() const { return pos_ >= size_; }
  double raw_double() {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(byte()) << (8 * k);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Counts a host should never pass: not numbers, negative, fractional, or far
// outside the int range.  None truncates to a count above the work bounds.
constexpr double hostile_counts[] = {nan,   inf,         -inf,          -1.0,          -0.7,   -0.0,
                                     0.5,   1e300,       -1e300,        2147483648.0,  -2147483649.0,
                                     4294967297.0,       big,           subnormal,     1e10,   -2147483648.0};
constexpr int hostile_count_total = sizeof hostile_counts / sizeof hostile_counts[0];

// A count: most bytes give a small count (below `limit` + 1); the top 32 byte
// values give a hostile count, or a small count with a fraction added.
double decode_count(byte_reader& r, int limit) {
  const int b = r.byte();
  if (b < 0xE0) {
    int v = b;
    if (b >= 0x80) v = ((b - 0x80) << 8) | r.byte();
    return static_cast<double>(v % (limit + 1));
  }
  const int k = b - 0xE0;
  if (k < hostile_count_total) return hostile_counts[k];
  const int v = r.byte() % (limit + 1);
  return v + (k - hostile_count_total + 1) / 17.0;  // v + 1/17 .. v + 16/17
}

// The number of elements a host passes for a count: the truncated count when
// it is a number within 0..limit, else none.
std::size_t elements_for(double count) {
  if (!std::isfinite(count)) return 0;
  const double t = std::trunc(count);
  if (t < 1 || t > max_decoded_observations * 8.0) return 0;
  return static_cast<std::size_t>(t);
}

// Values that probe the arithmetic: not numbers, infinities, the extremes of
// the finite range, subnormals, signed zeros, and values a rounding apart.
constexpr double special_values[] = {nan,  inf,   -inf,        big,     -big,      tiny,     subnormal, -subnormal,
                                     0.0,  -0.0,  1e-300,      1e300,   eps,       1.0 + eps, 1.0,      -1.0};

// How one array's values are made.  Every value is offset + scale * u, with u
// drawn by the mode, except the special values, which are taken as they are.
struct value_source {
  int mode = 0;
  int levels = 1;
  double scale = 1.0;
  double offset = 0.0;
  double constant = 0.0;
  double salt = 0.0;
};

value_source decode_source(byte_reader& r, double salt) {
  value_source s;
  const int m = r.byte();
  s.mode = m % 6;
  s.levels = 1 + (m / 6) % 16;
  const int param = r.byte();
  s.constant = param / 128.0 - 1.0;
  // Scale 2^(8 k), k = -128..127, held within the double range (subnormal at
  // the low end).
  int e = static_cast<int>(static_cast<std::int8_t>(r.byte())) * 8;
  if (e < -1074) e = -1074;
  if (e > 1016) e = 1016;
  s.scale = std::ldexp(1.0, e);
  // An offset far larger than the spread makes the coordinates cancel.
  const int o = static_cast<std::int8_t>(r.byte());
  s.offset = o == 0 ? 0.0 : o * std::ldexp(s.scale, ((o < 0 ? -o : o) % 8) * 8);
  s.salt = salt;
  return s;
}

// A fixed pseudo-uniform value in [-1, 1) for element i: the pattern that
// completes a short input.
double pattern(std::size_t i, double salt) {
  const double t = static_cast<double>(i) * 0.6180339887498949 + salt;
  return 2.0 * (t - std::floor(t)) - 1.0;
}

double next_value(byte_reader& r, const value_source& s, std::size_t i) {
  double u = 0;
  if (s.mode == 4 || (s.mode != 5 && r.exhausted())) {
    u = pattern(i, s.salt);
  } else if (s.mode == 0) {
    // Heavy ties: a handful of levels.
    u = static_cast<double>(r.byte() % s.levels) / s.levels;
  } else if (s.mode == 1) {
    const int lo = r.byte(), hi = r.byte();
    u = static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo)) / 32768.0;
  } else if (s.mode == 2) {
    return r.raw_double();  // any bit pattern
  } else if (s.mode == 3) {
    const int op = r.byte();
    if (op >= 0xF0) return special_values[op - 0xF0];
    u = op / 120.0 - 1.0;
  } else {
    u = s.constant;  // every value equal
  }
  return s.offset + s.scale * u;
}

std::vector<double> decode_values(byte_reader& r, std::size_t count, double salt) {
  const value_source s = decode_source(r, salt);
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = next_value(r, s, i);
  return v;
}

constexpr double degree_flags[] = {1.0, 0.0, 2.0, 1.5, -3.0, nan, inf, 1e300};
// Never a status, so a written status is always told from the preset.
constexpr double error_presets[] = {0.0, -1.0, 0.25, nan};

// A count converted as the entry converts it: truncation toward zero of a
// number within the int range; false otherwise.
bool entry_count(double value, long long& count) {
  if (!std::isfinite(value)) return false;
  const double t = std::trunc(value);
  if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max()))
    return false;
  count = static_cast<long long>(t);
  return true;
}

// The output arrays of the first call are pre-filled with one quiet NaN and
// those of the second with another.  A slot that still holds the first call's
// fill after the first call and the second's after the second was not
// written: whatever the library writes, even a NaN carried over from an input
// with either payload, is the same in both calls.
double fill_value(int call) {
  const std::uint64_t bits = call == 0 ? 0x7FFCDEADBEEF0001ULL : 0x7FF9BADC0FFEE002ULL;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A heap block of exactly `length` doubles (a distinct block even for 0), so
// that the address sanitizer sees any access past the end of a host array.
struct host_array {
  std::unique_ptr<double[]> data;
  std::size_t length = 0;
  host_array(const std::vector<double>& values) : data(new double[values.size()]), length(values.size()) {
    if (length > 0) std::memcpy(data.get(), values.data(), length * sizeof(double));
  }
  host_array(std::size_t count, double fill) : data(new double[count]), length(count) {
    for (std::size_t i = 0; i < count; ++i) data[i] = fill;
  }
  std::vector<double> values() const { return std::vector<double>(data.get(), data.get() + length); }
};

struct outcome {
  int returned = 0;
  double error = 0;
  std::vector<double> x, y, fitted, predicted, new_points;
};

outcome run_once(const entry_call& c, int call) {
  host_array x(c.x), y(c.y), new_points(c.new_points);
  host_array fitted(c.fitted_length, fill_value(call)), predicted(c.predicted_length, fill_value(call));
  double n = c.n, p = c.p, m = c.m, degree = c.degree, error = c.error_preset;
  double garbage[4] = {nan, -1.0, 3.0, big};
  const void* unused = c.garbage_unused ? static_cast<const void*>(garbage) : nullptr;
  outcome o;
  o.returned = quarveldll(c.null_x ? nullptr : x.data.get(), c.null_y ? nullptr : y.data.get(),
                          c.null_n ? nullptr : &n, c.null_p ? nullptr : &p,
                          c.null_fitted ? nullptr : fitted.data.get(),
                          c.null_predicted ? nullptr : predicted.data.get(),
                          c.null_new_points ? nullptr : new_points.data.get(), c.null_m ? nullptr : &m, unused,
                          c.null_degree ? nullptr : &degree, unused, c.null_error ? nullptr : &error);
  o.error = error;
  o.x = x.values();
  o.y = y.values();
  o.fitted = fitted.values();
  o.predicted = predicted.values();
  o.new_points = new_points.values();
  return o;
}

bool unwritten(double first, double second) {
  return same_bits(first, fill_value(0)) && same_bits(second, fill_value(1));
}

// Whether every slot of an output array kept its fill in both calls.
bool none_written(const std::vector<double>& first, const std::vector<double>& second) {
  for (std::size_t i = 0; i < first.size(); ++i)
    if (!unwritten(first[i], second[i])) return false;
  return true;
}

// Whether every slot was written in both calls.
bool all_written(const std::vector<double>& first, const std::vector<double>& second) {
  for (std::size_t i = 0; i < first.size(); ++i)
    if (unwritten(first[i], second[i])) return false;
  return true;
}

// Whether the two calls agree: each slot written with the same bits, or not
// written in either.
bool agree(const std::vector<double>& first, const std::vector<double>& second) {
  if (first.size() != second.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (!same_bits(first[i], second[i]) && !unwritten(first[i], second[i])) return false;
  return true;
}

bool all_finite(const std::vector<double>& v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

std::string describe(const entry_call& c, const std::string& what) {
  std::ostringstream s;
  s.precision(17);
  s << what << " (n " << c.n << ", p " << c.p << ", m " << c.m << ")";
  return s.str();
}

}  // namespace

int max_decoded_observations_for(int p) {
  constexpr int bounds[] = {1000, 1000, 1000, 600, 520, 40, 20, 14, 12};
  return p >= 1 && p <= 8 ? bounds[p] : max_decoded_observations;
}

entry_call decode_entry_input(const std::uint8_t* data, std::size_t size) {
  byte_reader r(data, size);
  entry_call c;
  // Flags: a first byte below 16 selects null addresses from a 12-bit mask.
  const int flags = r.byte();
  if (flags < 16) {
    const int mask = r.byte() | ((flags & 0x0F) << 8);
    c.null_x = mask & 1;
    c.null_y = mask & 2;
    c.null_fitted = mask & 4;
    c.null_predicted = mask & 8;
    c.null_new_points = mask & 16;
    c.null_n = mask & 32;
    c.null_p = mask & 64;
    c.null_m = mask & 128;
    c.null_degree = mask & 256;
    c.null_error = mask & 512;
    c.garbage_unused = mask & 1024;
  } else {
    c.garbage_unused = flags & 1;
    c.data_as_new_points = flags & 2;
  }
  c.p = decode_count(r, 9);
  // p truncates like every count: 8.9 is 8 predictors, 9 or more none.
  const std::size_t p_truncated = elements_for(c.p);
  const std::size_t p_elements = p_truncated > 8 ? 0 : p_truncated;
  c.n = decode_count(r, max_decoded_observations_for(static_cast<int>(p_elements)));
  c.m = decode_count(r, max_decoded_new_points);
  c.degree = degree_flags[r.byte() % 8];
  c.error_preset = error_presets[r.byte() % 4];
  // Arrays as long as the truncated counts ask; p above 8 is refused before
  // any array is read, so it sizes nothing.
  const std::size_t n_elements = elements_for(c.n), m_elements = elements_for(c.m);
  c.fitted_length = n_elements;
  c.predicted_length = m_elements;
  c.x = decode_values(r, n_elements * p_elements, 0.11);
  c.y = decode_values(r, n_elements, 0.37);
  c.new_points = decode_values(r, m_elements * p_elements, 0.73);
  if (c.data_as_new_points) {
    c.m = c.n;
    c.predicted_length = n_elements;
    c.new_points = c.x;
  }
  return c;
}

std::string check_entry_call(const entry_call& c) {
  const outcome first = run_once(c, 0);
  const outcome second = run_once(c, 1);
  if (first.returned != 0) return describe(c, "the entry returned " + std::to_string(first.returned));
  if (!same_bits(first.x, c.x) || !same_bits(first.y, c.y)) return describe(c, "x or y was changed");
  if (!same_bits(first.error, second.error) || !agree(first.fitted, second.fitted) ||
      !agree(first.predicted, second.predicted) || !same_bits(first.new_points, second.new_points))
    return describe(c, "a second identical call gave different results");

  const bool written = !same_bits(first.error, c.error_preset);
  if (c.null_error) {
    if (!none_written(first.fitted, second.fitted) || !none_written(first.predicted, second.predicted) ||
        !same_bits(first.new_points, c.new_points))
      return describe(c, "a call without an error argument wrote an output");
    return {};
  }
  const int status = written ? static_cast<int>(first.error) : 0;
  if (written && !(first.error == status && status >= 1 && status <= 13))
    return describe(c, "the error argument holds a non-status");

  // Statuses the call must give, in the order the entry checks.
  long long n = 0, p = 0, m = 0;
  const bool n_ok = entry_count(c.n, n), p_ok = entry_count(c.p, p), m_ok = entry_count(c.m, m);
  const bool null_array = (c.null_x && !(n_ok && p_ok && n * p == 0)) || (c.null_y && !(n_ok && n == 0)) ||
                          (c.null_fitted && !(n_ok && n == 0)) || (c.null_predicted && !(m_ok && m == 0)) ||
                          (c.null_new_points && !(m_ok && p_ok && m * p == 0));
  const bool null_required = c.null_n || c.null_p || c.null_m || c.null_degree || null_array;
  if (null_required != (status == 10)) return describe(c, "status " + std::to_string(status) + " for the nulls");
  if (!null_required) {
    if ((!p_ok || p < 0 || p > 8) != (status == 4)) return describe(c, "status " + std::to_string(status) + " for p");
    if (status != 4 && (p == 0) != (status == 3))
      return describe(c, "status " + std::to_string(status) + " for p = 0");
    if ((!n_ok || n < 1) && status != 4 && status != 3 && status != 5)
      return describe(c, "status " + std::to_string(status) + " for a bad n");
    if ((!m_ok || m < 0) && (status == 0 || status == 7 || status == 8))
      return describe(c, "status " + std::to_string(status) + " for a bad m");
  }
  // Memory is bounded here, and an internal failure is never expected.
  if (status == 9 || status == 12 || status == 11 || status == 1 || status == 2)
    return describe(c, "unexpected status " + std::to_string(status));

  if (status != 0) {
    if (!none_written(first.fitted, second.fitted) || !none_written(first.predicted, second.predicted))
      return describe(c, "a failed call wrote an output");
    if (!same_bits(first.new_points, c.new_points)) return describe(c, "a failed call changed the new points");
    return {};
  }
  if (!all_finite(c.x) || !all_finite(c.y)) return describe(c, "non-finite data was fitted");
  if (!all_finite(first.fitted)) return describe(c, "a successful call returned a fitted value that is not a number");
  if (!all_written(first.fitted, second.fitted) || !all_written(first.predicted, second.predicted))
    return describe(c, "a successful call left an output unwritten");
  // A new point whose coordinates are numbers gets a value that is not NaN
  // (far outside the box it may be an infinity).
  const std::size_t rows = first.predicted.size();
  for (std::size_t i = 0; i < rows && p > 0; ++i) {
    bool numbers = true;
    for (long long j = 0; j < p; ++j) numbers = numbers && !std::isnan(c.new_points[static_cast<std::size_t>(j) * rows + i]);
    if (numbers && std::isnan(first.predicted[i]))
      return describe(c, "a new point of numbers got NaN");
  }
  if (p == 1 && !same_bits(first.new_points, c.new_points))
    return describe(c, "one predictor, yet the new points were changed");
  if (c.data_as_new_points)
    for (std::size_t i = 0; i < first.fitted.size(); ++i) {
      const double f = first.fitted[i], v = first.predicted[i];
      if (!(f == v || (std::isnan(f) && std::isnan(v))))
        return describe(c, "the observations as new points got other values than the fitted ones");
    }
  return {};
}

}  // namespace quarvel::testing
