#include "support/model_load_input.h"

#include <cmath>
#include <cstring>

#include "support/saved_layout.h"

namespace quarvel::testing {

// Only the lowest bit of the first byte counts: even passes the rest through, odd rewrites the
// length and checksum. The rewrite needs 32 bytes so that the length at 16 to 23 and the checksum
// in the last eight do not overlap.
std::vector<unsigned char> model_load_bytes(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::vector<unsigned char> b(data + 1, data + size);
  if ((data[0] & 1) != 0 && b.size() >= 32) {
    const std::uint64_t length = b.size();
    // Stored low byte first whatever the host's byte order: a length of 300 gives 44, 1 and six
    // zeros. It must precede the hash, which covers these bytes.
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<unsigned char>(length >> (8 * i));
    // 64-bit FNV-1a over everything except the last eight bytes, where the hash itself goes.
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i + 8 < b.size(); ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
    for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<unsigned char>(h >> (8 * i));
  }
  return b;
}

namespace {

// The promises of a loaded model at its own observations (read from the
// bytes: the API does not give them back): an interpolated surface there is
// its fitted values, bitwise; standard errors are not negative; intervals
// do not end below their start.
std::string check_at_observations(const model_api& api, quarvel_model* m, const std::vector<unsigned char>& b,
                                  const quarvel_summary& s) {
  const saved_layout l = layout_of(b);
  const std::size_t n = l.n, p = l.p;
  std::vector<double> x(n * p), fitted(n), values(n), se(n), lower(n), upper(n);
  for (std::size_t k = 0; k < n * p; ++k) x[k] = get_f64(b, l.x + 8 * k);
  const bool errors = !std::isnan(s.delta1);
  if (api.model_fitted(m, fitted.data()) != 0) return "fitted values of a loaded model failed";
  if (api.predict(m, static_cast<std::int64_t>(n), x.data(), values.data(), errors ? se.data() : nullptr) != 0)
    return std::string("prediction at the observations of a loaded model failed: ") + api.last_error();
  quarvel_options o{};
  o.size = sizeof o;
  if (api.model_options(m, &o) != 0) return "options of a loaded model failed";
  if (std::strcmp(o.surface, "interpolate") == 0 && std::memcmp(values.data(), fitted.data(), 8 * n) != 0)
    return "a loaded interpolated model is not its fitted values at its observations";
  if (!errors) return "";
  for (std::size_t i = 0; i < n; ++i)
    if (se[i] < 0) return "a loaded model gives a negative standard error";
  if (api.intervals(m, static_cast<std::int64_t>(n), values.data(), se.data(), 0.95, QUARVEL_INTERVAL_PREDICTION,
                    lower.data(), upper.data()) != 0)
    return std::string("intervals of a loaded model failed: ") + api.last_error();
  for (std::size_t i = 0; i < n; ++i)
    if (lower[i] > upper[i]) return "a loaded model gives an interval whose lower end is above its upper end";
  return "";
}

}  // namespace

std::string check_model_load_input(const model_api& api, const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> b = model_load_bytes(data, size);
  quarvel_model* const untouched = reinterpret_cast<quarvel_model*>(const_cast<std::uint8_t*>(data));
  quarvel_model* m = untouched;
  const int status = api.model_load(b.empty() ? data : b.data(), b.size(), &m);
  if (status != 0) {
    if (m != untouched) return "a refused load wrote the model";
    if (status != QUARVEL_NOT_A_MODEL && status != QUARVEL_UNSUPPORTED_FORMAT && status != QUARVEL_CORRUPT_MODEL &&
        status != QUARVEL_NO_MEMORY)
      return "load gave status " + std::to_string(status);
    return "";
  }
  std::string fault;
  quarvel_summary s{};
  s.size = sizeof s;
  if (api.model_summary(m, &s) != 0) fault = "summary of a loaded model failed";
  if (fault.empty() && s.residual_sd < 0) fault = "a loaded model has a negative residual sd";
  const int n = static_cast<int>(s.n), p = s.p;
  // A model that holds its n observations holds at least 8 n bytes of them;
  // one saved without data may name any n and refuses its per-row
  // read-outs, so the buffer for them is sized by n only where the bytes
  // could hold the rows.
  const std::size_t bytes = b.empty() ? size : b.size();
  const bool may_hold_rows = n > 0 && static_cast<std::size_t>(n) <= bytes / sizeof(double);
  std::vector<double> scales(static_cast<std::size_t>(p > 0 ? p : 1)),
      x(static_cast<std::size_t>(may_hold_rows ? n : 1));
  if (fault.empty() && api.model_scales(m, scales.data()) != 0) fault = "scales of a loaded model failed";
  // A model saved without data (assembled from parts) has no per-row
  // read-outs: it says so.
  const int fitted_status = fault.empty() ? api.model_fitted(m, x.data()) : 0;
  const bool without_data = fitted_status == QUARVEL_NOT_COMPUTED;
  if (fitted_status != 0 && !without_data) fault = "fitted values of a loaded model failed";
  // A few points: the origin, a far point and one of each sign per predictor.
  if (fault.empty()) {
    const int count = 3;
    std::vector<double> points(static_cast<std::size_t>(count * p));
    for (int j = 0; j < p; ++j) {
      points[static_cast<std::size_t>(j * count)] = 0.0;
      points[static_cast<std::size_t>(j * count + 1)] = 1e6 * scales[static_cast<std::size_t>(j)];
      points[static_cast<std::size_t>(j * count + 2)] = (j % 2 == 0 ? 0.5 : -0.5) * scales[static_cast<std::size_t>(j)];
    }
    std::vector<double> values(count), se(count);
    const bool errors = !std::isnan(s.delta1) && !without_data;
    if (api.predict(m, count, points.data(), values.data(), errors ? se.data() : nullptr) != 0)
      fault = std::string("prediction from a loaded model failed: ") + api.last_error();
  }
  if (fault.empty() && !without_data) fault = check_at_observations(api, m, b, s);
  if (fault.empty()) {
    std::size_t bytes = 0;
    std::vector<unsigned char> again;
    if (api.model_save(m, nullptr, &bytes) != 0) fault = "saving a loaded model failed";
    again.resize(bytes);
    if (fault.empty() && api.model_save(m, again.data(), &bytes) != 0) fault = "saving a loaded model failed";
    if (fault.empty() && again != b) fault = "a loaded model saves into other bytes";
  }
  api.model_free(m);
  return fault;
}

namespace {

// The bytes of a saved model of the interpolated surface as a model
// assembled from its parts saves them (flag 1: no per-row arrays, the units
// of the responses and weights instead; units of 1 for these data).
std::vector<std::uint8_t> without_data(const std::vector<std::uint8_t>& seed) {
  const std::vector<unsigned char> b(seed.begin() + 1, seed.end());
  const saved_layout l = layout_of(b);
  std::vector<std::uint8_t> out(seed.begin(), seed.begin() + 1 + static_cast<std::ptrdiff_t>(l.x));
  out[1 + 12] = 1;
  out.insert(out.end(), 8, 0);
  // The statistics, scales and tree; then, with statistics, no maps and no
  // factor (the seeds' maps may list observations, which such a model has
  // not), and room for the checksum.
  const std::size_t tree_end = l.vertex_values + 8 * (l.p + 1) * l.vertices;
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(l.enp), b.begin() + static_cast<std::ptrdiff_t>(tree_end));
  if (l.maps != 0) out.insert(out.end(), 2, 0);
  out.insert(out.end(), 8, 0);
  // The selector byte asks for the length and checksum to be written afresh.
  out[0] = 1;
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> model_load_seeds(const model_api& api) {
  struct kind {
    int n, p;
    const char *surface, *family, *statistics, *trace;
  };
  const kind kinds[] = {{12, 1, "interpolate", "gaussian", "approximate", "wait.to.decide"},
                        {20, 2, "interpolate", "symmetric", "exact", "wait.to.decide"},
                        {16, 3, "interpolate", "gaussian", "none", "wait.to.decide"},
                        {18, 2, "interpolate", "symmetric", "approximate", "approximate"},
                        {10, 1, "direct", "symmetric", "approximate", "wait.to.decide"},
                        {14, 2, "direct", "gaussian", "exact", "wait.to.decide"}};
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const kind& k : kinds) {
    std::vector<double> x(static_cast<std::size_t>(k.n * k.p)), y(static_cast<std::size_t>(k.n));
    for (int i = 0; i < k.n; ++i) {
      for (int j = 0; j < k.p; ++j) x[static_cast<std::size_t>(j * k.n + i)] = std::fmod(0.37 * (i + 1) * (j + 2), 1.0);
      y[static_cast<std::size_t>(i)] = std::sin(3.0 * x[static_cast<std::size_t>(i)]) + 0.1 * (i % 3);
    }
    quarvel_options o;
    api.options_init(&o, sizeof o);
    o.surface = k.surface;
    o.family = k.family;
    o.statistics = k.statistics;
    o.trace = k.trace;
    o.span = 0.9;
    quarvel_model* m = nullptr;
    if (api.fit(&o, k.n, k.p, x.data(), y.data(), nullptr, &m) != 0) continue;
    std::size_t size = 0;
    api.model_save(m, nullptr, &size);
    std::vector<std::uint8_t> seed(size + 1, 0);
    api.model_save(m, seed.data() + 1, &size);
    api.model_free(m);
    seeds.push_back(seed);
    // The same model saved without data, where a model without data can be one.
    if (std::strcmp(k.surface, "interpolate") == 0 &&
        (std::strcmp(k.statistics, "none") == 0 || std::strcmp(k.trace, "approximate") == 0))
      seeds.push_back(without_data(seed));
  }
  return seeds;
}

}  // namespace quarvel::testing
