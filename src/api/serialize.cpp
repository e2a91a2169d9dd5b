// Saving a model into bytes and loading it back.
//
// The format is defined by what a model is, not by how the engine lays it
// out, so that later engines read it unchanged.  Every number is
// little-endian; counts are 64-bit.
//
//   magic "QUARVELM" (8 bytes), format version (u32, 2), flags (u32: 0, or
//   1 for a model without data), total length in bytes (u64, checksum
//   included)
//   options: span (f64), degree, normalize (i32), parametric[8],
//     drop_square[8] (i32 each), family, surface, statistics, trace (u8
//     codes: gaussian/symmetric, interpolate/direct,
//     approximate/exact/none, exact/approximate), reserved (4 x u8),
//     iterations (i32), cell (f64), extrapolate (i32), reserved (i32)
//   n, p (u64)
//   x (n p f64, predictor-major), y (n), prior weights (n), combined
//     weights of the last pass (n), fitted values (n)
//   pseudovalues (n, robust fits only), operator diagonal (n, when the fit
//     computed it)
//   equivalent parameters, residual sd, trace, delta1, delta2 (f64)
//   predictor scales (p f64)
//   tree: cells nc, vertices nv (u64; both 0 for the direct surface), box
//     (2 p f64, lower corner then upper, in the order the engine takes the
//     predictors), per cell its cut predictor (u8, 0 for a leaf) and cut
//     value (f64), vertex values ((p + 1) nv f64: values, then the slopes
//     along each predictor)
//   solution maps of the first pass's vertex fits (format 2; interpolated
//     surface with statistics only): kept (u8: 1, or 0 and nothing more);
//     the local design's terms t (u64); per vertex its form (u8: 0 the
//     product, 1 listed) and then for the product its squared radius (f64)
//     and map ((p + 1) t f64, column by column), for the listed form the
//     count c (u64), the observations (c u64, increasing, from 1) and their
//     weights ((p + 1) c f64, observation by observation)
//   checksum (u64): 64-bit FNV-1a of every byte before it
//
// Format 1, the same without the maps, still loads: the maps are then made
// from the saved data as the fit made them (bitwise), and the model saves in
// format 2.
//
// A model without data (assembled from the parts of a fit over data held in
// parts; format 2, flag 1) has no per-observation arrays: after n and p come
// the exponents of the units of its responses and weights (i32 each), then
// the statistics, the scales, the tree and the maps as above (each map of
// the product form, listing no observation).
//
// Loading reads the sections with the checks of their sizes and structure;
// then every field of the fit is checked against the saved data and options
// (api/saved_checks.h), so that no model a fit could not have made predicts.
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <mutex>
#include <vector>

#include "api/model.h"
#include "api/saved_checks.h"
#include "engine/context.h"
#include "engine/machine.h"
#include "engine/saved_tree.h"
#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/predict_internal.h"
#include "front/raw_fit.h"
#include "front/saved_maps.h"
#include "localfit/operator_products.h"

namespace {

using quarvel::api::fail;

constexpr unsigned char magic[8] = {'Q', 'U', 'A', 'R', 'V', 'E', 'L', 'M'};
constexpr std::uint32_t format_version = 2;
// The oldest format this library reads.
constexpr std::uint32_t oldest_format = 1;
// The flag of a model without data.
constexpr std::uint32_t without_data = 1;
constexpr std::size_t header_bytes = 8 + 4 + 4 + 8;
constexpr std::size_t checksum_bytes = 8;

// 64-bit FNV-1a.
std::uint64_t checksum_of(const unsigned char* bytes, std::size_t count) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Appends little-endian numbers to a buffer, or only counts them when the
// buffer is null.
class writer {
 public:
  explicit writer(unsigned char* out) : out_(out) {}
  void bytes(const void* data, std::size_t count) {
    if (out_ != nullptr) std::memcpy(out_ + at_, data, count);
    at_ += count;
  }
  void u(std::uint64_t v, int width) {
    unsigned char b[8];
    for (int i = 0; i < width; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, static_cast<std::size_t>(width));
  }
  void u8(unsigned v) { u(v, 1); }
  void u32(std::uint32_t v) { u(v, 4); }
  void i32(int v) { u(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { u(v, 8); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void f64s(const double* v, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) f64(v[i]);
  }
  std::size_t size() const { return at_; }

 private:
  unsigned char* out_;
  std::size_t at_ = 0;
};

// Reads little-endian numbers, never beyond the end: a read past it marks
// the reader as failed and gives zeros.
class reader {
 public:
  reader(const unsigned char* in, std::size_t size) : in_(in), size_(size) {}
  bool take(std::size_t count) {
    if (failed_ || count > size_ - at_) {
      failed_ = true;
      return false;
    }
    at_ += count;
    return true;
  }
  std::uint64_t u(int width) {
    const std::size_t start = at_;
    if (!take(static_cast<std::size_t>(width))) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t(in_[start + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
  }
  unsigned u8() { return static_cast<unsigned>(u(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u(4)); }
  int i32() { return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(u(4)))); }
  std::uint64_t u64() { return u(8); }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // count doubles into out (which has room for them), after checking that
  // the bytes are there.
  bool f64s(double* out, std::uint64_t count) {
    if (failed_ || count > (size_ - at_) / 8) {
      failed_ = true;
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) out[i] = f64();
    return true;
  }
  bool has(std::uint64_t count_of_doubles) const { return !failed_ && count_of_doubles <= (size_ - at_) / 8; }
  bool failed() const { return failed_; }
  std::size_t position() const { return at_; }

 private:
  const unsigned char* in_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

int code_of(const char* value, std::initializer_list<const char*> names) {
  int code = 0;
  for (const char* name : names) {
    if (std::strcmp(value, name) == 0) return code;
    ++code;
  }
  return -1;
}

const char* name_of(unsigned code, std::initializer_list<const char*> names) {
  return code < names.size() ? names.begin()[code] : nullptr;
}

#define QUARVEL_FAMILIES {"gaussian", "symmetric"}
#define QUARVEL_SURFACES {"interpolate", "direct"}
#define QUARVEL_STATISTICS {"approximate", "exact", "none"}
#define QUARVEL_TRACES {"exact", "approximate"}

// Status 22 with `what` and the reason a check has just recorded.
int corrupt_because(const char* what) {
  char reason[256];
  std::snprintf(reason, sizeof reason, "%s", quarvel_last_error());
  return fail(QUARVEL_CORRUPT_MODEL, "%s: %s", what, reason);
}

// The maps a model keeps (null when it keeps none or has not formed them),
// taken once per save so that both passes of it write the same.
std::shared_ptr<const quarvel::operator_maps> kept_maps(const quarvel_model& m) {
  const std::shared_ptr<quarvel::operator_store>& store = m.record.outputs.operators;
  if (!store) return nullptr;
  const std::lock_guard<std::mutex> hold(store->lock);
  if (!store->maps || !store->maps->usable) return nullptr;
  return store->maps;
}

// Writes the maps section.
void write_maps(const quarvel::operator_maps* maps, writer& w) {
  if (maps == nullptr) {
    w.u8(0);
    return;
  }
  w.u8(1);
  const std::size_t width = static_cast<std::size_t>(maps->d + 1), terms = static_cast<std::size_t>(maps->terms);
  w.u64(terms);
  for (std::size_t i = 0; i < static_cast<std::size_t>(maps->nv); ++i) {
    if (maps->listed[i] == 0) {
      w.u8(0);
      w.f64(maps->radius[i]);
      w.f64s(maps->map.data() + i * width * terms, width * terms);
    } else {
      const std::vector<int>& index = maps->index[i];
      w.u8(1);
      w.u64(index.size());
      for (int j : index) w.u64(static_cast<std::uint64_t>(j));
      w.f64s(maps->value[i].data(), maps->value[i].size());
    }
  }
}

// Writes the factor section of a model without data: kept (u8: 1, or 0 and
// nothing more), its rows r (u64), R (r r f64, row by row), the column of R
// of each row of the operator (r u64) and the last column of each row of R
// that can be non-zero (r i64, below the row's own: an empty row).
void write_factor(const quarvel_model& m, writer& w) {
  const std::shared_ptr<quarvel::operator_store>& store = m.record.outputs.operators;
  std::shared_ptr<const quarvel::variance_factor> factor;
  if (store) {
    const std::lock_guard<std::mutex> hold(store->lock);
    factor = store->factor;
  }
  if (!factor) {
    w.u8(0);
    return;
  }
  w.u8(1);
  const std::size_t r = static_cast<std::size_t>(factor->rows);
  w.u64(r);
  w.f64s(factor->r.data(), r * r);
  for (int v : factor->position) w.u64(static_cast<std::uint64_t>(v));
  for (int v : factor->last) w.u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

// Reads the factor section of a model without data into its store (whose
// maps are read).
int read_factor(reader& body, quarvel::fit_record& r) {
  const unsigned kept = body.u8();
  if (body.failed()) return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated before its operator's factor");
  if (kept == 0) return QUARVEL_OK;
  if (kept != 1) return fail(QUARVEL_CORRUPT_MODEL, "the saved operator's factor is marked %u, not 0 or 1", kept);
  const std::shared_ptr<quarvel::operator_store>& store = r.outputs.operators;
  const std::uint64_t rows = body.u64();
  if (body.failed() || !store || !store->maps || rows != static_cast<std::uint64_t>(store->maps->rows()) ||
      !body.has(rows * rows + 2 * rows))
    return fail(QUARVEL_CORRUPT_MODEL, "the saved operator's factor has %llu rows, not those of the saved maps, or "
                "is truncated", (unsigned long long)rows);
  auto factor = std::make_shared<quarvel::variance_factor>();
  const std::size_t ur = static_cast<std::size_t>(rows);
  factor->rows = static_cast<int>(rows);
  factor->r.resize(ur * ur);
  body.f64s(factor->r.data(), ur * ur);
  factor->position.resize(ur);
  factor->last.resize(ur);
  for (int& v : factor->position) {
    const std::uint64_t at = body.u64();
    v = at < rows ? static_cast<int>(at) : -1;
  }
  for (int& v : factor->last) {
    const std::int64_t at = static_cast<std::int64_t>(body.u64());
    v = at >= -1 && at < static_cast<std::int64_t>(rows) ? static_cast<int>(at) : -2;
  }
  store->factor = std::move(factor);
  return QUARVEL_OK;
}

// Writes the whole model; the size is that of the bytes written.
void write_model(const quarvel_model& m, const quarvel::operator_maps* maps, writer& w) {
  const quarvel::fit_record& r = m.record;
  const quarvel_options& o = m.options;
  const std::size_t n = static_cast<std::size_t>(r.inputs.observation_count);
  const std::size_t p = static_cast<std::size_t>(r.inputs.predictor_count);
  w.bytes(magic, sizeof magic);
  w.u32(format_version);
  w.u32(m.holds_data ? 0 : without_data);
  w.u64(0);  // the total length, filled in at the end
  w.f64(o.span);
  w.i32(o.degree);
  w.i32(o.normalize);
  for (int j = 0; j < QUARVEL_MAX_PREDICTORS; ++j) w.i32(o.parametric[j]);
  for (int j = 0; j < QUARVEL_MAX_PREDICTORS; ++j) w.i32(o.drop_square[j]);
  w.u8(static_cast<unsigned>(code_of(o.family, QUARVEL_FAMILIES)));
  w.u8(static_cast<unsigned>(code_of(o.surface, QUARVEL_SURFACES)));
  w.u8(static_cast<unsigned>(code_of(o.statistics, QUARVEL_STATISTICS)));
  w.u8(static_cast<unsigned>(code_of(o.trace, QUARVEL_TRACES)));
  w.u32(0);
  w.i32(o.iterations);
  w.f64(o.cell);
  w.i32(o.extrapolate);
  w.i32(0);
  w.u64(n);
  w.u64(p);
  if (m.holds_data) {
    w.f64s(r.inputs.predictors.data(), n * p);
    w.f64s(r.inputs.response.data(), n);
    w.f64s(r.inputs.prior_weights.data(), n);
    w.f64s(r.outputs.robust_weights.data(), n);
    w.f64s(r.outputs.fitted.data(), n);
    if (m.robust) w.f64s(r.outputs.pseudo_responses.data(), n);
    if (m.has_diagonal) w.f64s(r.outputs.operator_diagonal.data(), n);
  } else {
    w.i32(m.response_exponent);
    w.i32(m.weight_exponent);
  }
  w.f64(r.outputs.equivalent_parameters);
  w.f64(r.outputs.residual_sd);
  w.f64(r.outputs.operator_trace);
  w.f64(r.outputs.first_delta);
  w.f64(r.outputs.second_delta);
  w.f64s(r.outputs.predictor_scales.data(), p);
  const bool tree = std::strcmp(o.surface, "interpolate") == 0;
  const std::size_t nc = tree ? static_cast<std::size_t>(r.tree.tree_sizes[3]) : 0;
  const std::size_t nv = tree ? static_cast<std::size_t>(r.tree.tree_sizes[4]) : 0;
  w.u64(nc);
  w.u64(nv);
  if (tree) {
    w.f64s(r.tree.bounding_box.data(), 2 * p);
    for (std::size_t c = 0; c < nc; ++c) {
      w.u8(static_cast<unsigned>(r.tree.cut_dimensions[c]));
      w.f64(r.tree.cut_values[c]);
    }
    w.f64s(r.tree.vertex_values.data(), (p + 1) * nv);
    if (quarvel::api::has_statistics(m)) write_maps(maps, w);
    if (!m.holds_data && quarvel::api::has_statistics(m)) write_factor(m, w);
  }
}

// Reads the maps section of a model whose record holds its fit and tree into
// the record's operator store.  Returns QUARVEL_OK or QUARVEL_CORRUPT_MODEL
// when the section is truncated or its counts are not the tree's; the
// values are checked with the rest of the fit (api/saved_checks.h).
int read_maps(quarvel::fit_context& ctx, reader& body, std::size_t body_end, const quarvel_model& m,
              quarvel::fit_record& r) {
  const unsigned kept = body.u8();
  if (body.failed()) return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated before its operator maps");
  if (kept == 0) return QUARVEL_OK;
  if (kept != 1) return fail(QUARVEL_CORRUPT_MODEL, "the saved operator maps are marked %u, not 0 or 1", kept);
  auto maps = std::make_shared<quarvel::operator_maps>();
  const std::uint64_t terms = body.u64();
  if (body.failed()) return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated in its operator maps");
  // The local model of the maps: the one the data settle on, or without
  // data the polynomial of the options whose terms are those saved.
  if (m.holds_data) {
    quarvel::start_saved_maps(ctx, r, *maps);
  } else if (terms > 15 || !quarvel::api::start_maps_without_data(ctx, r, static_cast<int>(terms), *maps)) {
    return fail(QUARVEL_CORRUPT_MODEL, "the saved operator maps have %llu terms, which no polynomial of the options "
                "has", (unsigned long long)terms);
  }
  if (terms != static_cast<std::uint64_t>(maps->terms))
    return fail(QUARVEL_CORRUPT_MODEL, "the saved operator maps have %llu terms, the fit's local design %d",
                (unsigned long long)terms, maps->terms);
  const std::size_t n = static_cast<std::size_t>(r.inputs.observation_count);
  const std::size_t width = static_cast<std::size_t>(maps->d + 1), t = static_cast<std::size_t>(maps->terms);
  for (std::size_t i = 0; i < static_cast<std::size_t>(maps->nv); ++i) {
    const unsigned form = body.u8();
    if (form == 0) {
      maps->radius[i] = body.f64();
      if (!body.f64s(maps->map.data() + i * width * t, width * t)) break;
      maps->listed[i] = 0;
    } else if (form == 1) {
      const std::uint64_t count = body.u64();
      // Each listed observation takes 8 (p + 2) bytes.
      if (body.failed() || count > n || count > (body_end - body.position()) / (8 * (width + 1)))
        return fail(QUARVEL_CORRUPT_MODEL, "the saved operator map of vertex %zu lists %llu observations, beyond the "
                    "bytes or the %zu observations", i + 1, (unsigned long long)count, n);
      std::vector<int>& index = maps->index[i];
      index.resize(static_cast<std::size_t>(count));
      for (int& j : index) {
        const std::uint64_t v = body.u64();
        j = v >= 1 && v <= n ? static_cast<int>(v) : 0;
      }
      maps->value[i].resize(static_cast<std::size_t>(count) * width);
      body.f64s(maps->value[i].data(), count * width);
    } else {
      return fail(QUARVEL_CORRUPT_MODEL, "the saved operator map of vertex %zu has form %u, not 0 or 1", i + 1, form);
    }
  }
  if (body.failed()) return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated in its operator maps");
  r.outputs.operators->maps = std::move(maps);
  return QUARVEL_OK;
}

// Reads the saved options into o (the names of family, surface and
// statistics as the option tables hold them; trace: the saved trace mode)
// and the counts of observations and predictors that follow them.  Returns
// QUARVEL_OK or QUARVEL_CORRUPT_MODEL (with the reason) when they are
// truncated, name an unknown trace mode or have a reserved field set.
int read_options(reader& body, quarvel_options& o, const char*& trace, std::uint64_t& n64, std::uint64_t& p64) {
  quarvel_options_init(&o, sizeof o);
  o.span = body.f64();
  o.degree = body.i32();
  o.normalize = body.i32();
  for (int j = 0; j < QUARVEL_MAX_PREDICTORS; ++j) o.parametric[j] = body.i32();
  for (int j = 0; j < QUARVEL_MAX_PREDICTORS; ++j) o.drop_square[j] = body.i32();
  o.family = name_of(body.u8(), QUARVEL_FAMILIES);
  o.surface = name_of(body.u8(), QUARVEL_SURFACES);
  o.statistics = name_of(body.u8(), QUARVEL_STATISTICS);
  trace = name_of(body.u8(), QUARVEL_TRACES);
  const std::uint32_t reserved_codes = body.u32();
  o.iterations = body.i32();
  o.cell = body.f64();
  o.extrapolate = body.i32();
  const int reserved_options = body.i32();
  o.trace = trace;
  n64 = body.u64();
  p64 = body.u64();
  if (body.failed()) return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated in its options");
  if (trace == nullptr) return fail(QUARVEL_CORRUPT_MODEL, "the saved trace mode is unknown");
  if (reserved_codes != 0 || reserved_options != 0)
    return fail(QUARVEL_CORRUPT_MODEL, "a reserved field of the options is not 0");
  return QUARVEL_OK;
}

// Reads the saved tree of nc cells and nv vertices (counts already checked
// against the tree a fit of n observations of p predictors can make) into t,
// and checks that the bounding box is one a fit draws and that the cuts
// replay into exactly the saved cells and vertices.  body ends at body_end.
// Returns QUARVEL_OK or QUARVEL_CORRUPT_MODEL (with the reason).
int read_tree(quarvel::fit_context& ctx, reader& body, std::size_t body_end, int n, int p, std::uint64_t nc,
              std::uint64_t nv,
              quarvel::saved_tree& t) {
  const std::size_t up = static_cast<std::size_t>(p);
  const std::uint64_t corners = std::uint64_t(1) << p;
  // Each cell takes 9 bytes, each vertex 8 (p + 1).
  if (!body.has(2 * up + (up + 1) * nv) || nc > (body_end - body.position()) / 9)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated in its tree");
  t = quarvel::saved_tree_with_room(p, static_cast<std::size_t>(nc), static_cast<std::size_t>(nv));
  body.f64s(t.bounding_box.data(), 2 * up);
  for (std::size_t c = 0; c < nc; ++c) {
    const unsigned k = body.u8();
    t.cut_dimensions[c] = static_cast<int>(k);
    t.cut_values[c] = body.f64();
    if (k > up || (k > 0 && !std::isfinite(t.cut_values[c])))
      return fail(QUARVEL_CORRUPT_MODEL, "the saved cut of cell %zu is not one a fit can make", c + 1);
  }
  body.f64s(t.vertex_values.data(), (up + 1) * static_cast<std::size_t>(nv));
  const int inc = static_cast<int>(nc), inv = static_cast<int>(nv), id = p, iq = static_cast<int>(corners);
  t.tree_sizes[0] = id;
  t.tree_sizes[1] = n;
  t.tree_sizes[2] = iq;
  t.tree_sizes[3] = inc;
  t.tree_sizes[4] = inv;
  // The engine vectors a restored tree needs: those that end with its
  // tables.
  quarvel::set_restored_lengths(t);
  for (int k = 0; k < 2 * id; ++k)
    if (!std::isfinite(t.bounding_box[static_cast<std::size_t>(k)]) ||
        (k < id && !(t.bounding_box[static_cast<std::size_t>(k)] < t.bounding_box[static_cast<std::size_t>(k + id)])))
      return fail(QUARVEL_CORRUPT_MODEL, "the saved bounding box is not one a fit can draw");
  // The cuts must replay into exactly the saved cells and vertices.
  const bool replayed = quarvel::restore_tree(ctx, t) == 0;
  ctx.vectors.release();
  ctx.log.clear();
  if (!replayed) return fail(QUARVEL_CORRUPT_MODEL, "the saved cuts do not rebuild the saved tree");
  return QUARVEL_OK;
}

// Reads the tree (interpolated surface), the operator of the first pass
// (kept in the bytes from format 2 on; else made from the data at the first
// standard errors) and the end of the bytes, and checks every field.
int read_tree_and_check(quarvel::fit_context& ctx, reader& body, std::size_t body_end, std::size_t size,
                        std::uint32_t version, quarvel_model& m) {
  quarvel::fit_record& r = m.record;
  const int p = r.inputs.predictor_count;
  const std::size_t n = static_cast<std::size_t>(r.inputs.observation_count);
  const std::uint64_t nc = body.u64(), nv = body.u64();
  if (body.failed()) return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated before its tree");
  const bool tree = std::strcmp(m.options.surface, "interpolate") == 0;
  const std::uint64_t capacity = static_cast<std::uint64_t>(quarvel::vertex_capacity_for(static_cast<int>(n), p));
  const std::uint64_t corners = std::uint64_t(1) << p;
  if (tree ? (nc < 1 || nc > capacity || nv < corners || nv > capacity) : (nc != 0 || nv != 0))
    return fail(QUARVEL_CORRUPT_MODEL, "the saved tree's %llu cells and %llu vertices are outside what a fit of %zu "
                "observations makes", (unsigned long long)nc, (unsigned long long)nv, n);
  if (tree) {
    const int status = read_tree(ctx, body, body_end, static_cast<int>(n), p, nc, nv, r.tree);
    if (status != QUARVEL_OK) return status;
  }
  if (tree && quarvel::api::has_statistics(m)) {
    r.outputs.operators = std::make_shared<quarvel::operator_store>();
    if (version >= 2) {
      const int status = read_maps(ctx, body, body_end, m, r);
      if (status != QUARVEL_OK) return status;
    }
    if (!m.holds_data) {
      const int status = read_factor(body, r);
      if (status != QUARVEL_OK) return status;
    }
  }
  if (body.failed() || body.position() != body_end)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model's sections do not fill its %zu bytes", size);
  return quarvel::api::check_saved_fit(ctx, m);
}

// Reads a model without data (flag 1): after its options, n and p, the
// units of its responses and weights, its statistics, scales, tree and
// maps.
int read_model_without_data(quarvel::fit_context& ctx, reader& body, std::size_t body_end, std::size_t size,
                            const quarvel_options& o, const char* trace, std::size_t n, int p,
                            std::unique_ptr<quarvel_model>& out) {
  auto m = std::make_unique<quarvel_model>();
  m->options = o;
  // Its exact statistics, when it has them, came from the parts' operators
  // (checked with the other statistics).
  const char* refused = quarvel::api::refused_without_data(o, static_cast<int>(n), true);
  if (refused != nullptr) return fail(QUARVEL_CORRUPT_MODEL, "a saved model without data cannot be one: %s", refused);
  quarvel::fit_record& r = m->record;
  r.inputs.observation_count = static_cast<int>(n);
  r.inputs.predictor_count = p;
  quarvel::api::record_options(o, p, r);
  r.control.trace_mode = quarvel::api::typed_option<quarvel::trace_kind>(trace);
  // The responses' and weights' units of a fit: within the range of the
  // exponents of doubles.
  m->response_exponent = body.i32();
  m->weight_exponent = body.i32();
  if (std::abs(m->response_exponent) > 1100 || std::abs(m->weight_exponent) > 600)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved units 2^%d of the responses and 4^%d of the weights are not those "
                "of a fit", m->response_exponent, m->weight_exponent);
  quarvel::fit_outputs& fo = r.outputs;
  fo.equivalent_parameters = body.f64();
  fo.residual_sd = body.f64();
  fo.operator_trace = body.f64();
  fo.first_delta = body.f64();
  fo.second_delta = body.f64();
  fo.predictor_scales.assign(static_cast<std::size_t>(p), 0.0);
  body.f64s(fo.predictor_scales.data(), static_cast<std::uint64_t>(p));
  quarvel::fit_method method = quarvel::fit_method::interpolate_none;
  quarvel::choose_method_key(r.control.surface, r.control.statistics, r.control.trace_mode, method);
  fo.method_key = quarvel::method_key(method);
  m->holds_data = false;
  m->robust = std::strcmp(o.family, "symmetric") == 0 && o.iterations > 0;
  quarvel::api::describe_without_data(*m);
  const int status = read_tree_and_check(ctx, body, body_end, size, format_version, *m);
  if (status != QUARVEL_OK) return status;
  quarvel::api::describe_without_data(*m);
  out = std::move(m);
  return QUARVEL_OK;
}

// Reads and checks a model.  Every count is checked against the bytes left
// before anything of its size is allocated.
int read_model(const unsigned char* bytes, std::size_t size, std::unique_ptr<quarvel_model>& out) {
  if (size < sizeof magic || std::memcmp(bytes, magic, sizeof magic) != 0)
    return fail(QUARVEL_NOT_A_MODEL, "the bytes do not begin with the magic number of a saved quarvel model");
  if (size < header_bytes + checksum_bytes)
    return fail(QUARVEL_CORRUPT_MODEL, "%zu bytes are too few for a saved model", size);
  reader in(bytes, size);
  in.take(sizeof magic);
  const std::uint32_t version = in.u32();
  if (version < oldest_format || version > format_version)
    return fail(QUARVEL_UNSUPPORTED_FORMAT, "format version %u: this library reads versions %u to %u", version,
                oldest_format, format_version);
  const std::uint32_t reserved = in.u32();
  const std::uint64_t total = in.u64();
  if (total != size)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model has %llu bytes but %zu were given", (unsigned long long)total,
                size);
  reader tail(bytes + size - checksum_bytes, checksum_bytes);
  if (tail.u64() != checksum_of(bytes, size - checksum_bytes))
    return fail(QUARVEL_CORRUPT_MODEL, "the checksum does not agree: the bytes are damaged");
  const std::size_t body_end = size - checksum_bytes;
  if (reserved != 0 && !(reserved == without_data && version >= 2))
    return fail(QUARVEL_CORRUPT_MODEL, "the header's flags %u are not those of a saved model", reserved);
  reader body(bytes, body_end);
  body.take(header_bytes);

  quarvel_options o;
  const char* trace = nullptr;
  std::uint64_t n64 = 0, p64 = 0;
  const int options_status = read_options(body, o, trace, n64, p64);
  if (options_status != QUARVEL_OK) return options_status;
  if (p64 < 1 || p64 > QUARVEL_MAX_PREDICTORS)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model has %llu predictors", (unsigned long long)p64);
  const int p = static_cast<int>(p64);
  // The options must be those of a fit (the messages of a fit say why not).
  if (quarvel::api::check_options(o, p) != QUARVEL_OK)
    return corrupt_because("the saved options are not those of a fit");
  if (n64 > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      quarvel::api::check_observation_count(o, static_cast<std::int64_t>(n64), p) != QUARVEL_OK)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model's %llu observations cannot have been fitted",
                (unsigned long long)n64);
  const std::size_t n = static_cast<std::size_t>(n64), up = static_cast<std::size_t>(p);
  // The checks and what the load computes run with the settings a loaded
  // model's later calls start with (its saved thread setting, local fits in
  // observation order); no result depends on the threads.
  quarvel::call_settings settings;
  settings.threads = o.threads;
  settings.independent_fits = true;
  quarvel::fit_context ctx(settings);
  if (reserved == without_data) return read_model_without_data(ctx, body, body_end, size, o, trace, n, p, out);
  // The data, then the fit's arrays: everything is read into the record.
  if (!body.has(n * (up + 4)))
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated: %llu observations do not fit in %zu bytes",
                (unsigned long long)n64, size);
  std::vector<double> x(n * up), y(n), w(n);
  body.f64s(x.data(), n * up);
  body.f64s(y.data(), n);
  body.f64s(w.data(), n);
  // The data must pass the checks of a fit.
  if (quarvel::api::check_data(ctx, static_cast<std::int64_t>(n), p, x.data(), y.data(), w.data()) != QUARVEL_OK)
    return corrupt_because("the saved data are not those of a fit");
  auto m = std::make_unique<quarvel_model>();
  m->options = o;
  quarvel::fit_record& r = m->record;
  quarvel::api::setup_record(ctx, o, static_cast<std::int64_t>(n), p, x.data(), y.data(), w.data(), r);
  r.control.trace_mode = quarvel::api::typed_option<quarvel::trace_kind>(o.trace);
  std::vector<double>().swap(x);
  quarvel::fit_outputs& fo = r.outputs;
  body.f64s(fo.robust_weights.data(), n);
  body.f64s(fo.fitted.data(), n);
  const bool robust = std::strcmp(o.family, "symmetric") == 0 && o.iterations > 0;
  if (robust && !body.f64s(fo.pseudo_responses.data(), n))
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated in its pseudovalues");
  // What the fit computed follows from the options, as describe_fit decides;
  // a trace mode that the method ignores is saved as the one it reports.
  quarvel::api::describe_fit(ctx, *m);
  if (std::strcmp(m->options.trace, trace) != 0)
    return fail(QUARVEL_CORRUPT_MODEL, "the saved trace mode \"%s\" is not the one this fit reports", trace);
  if (m->has_diagonal && !body.f64s(fo.operator_diagonal.data(), n))
    return fail(QUARVEL_CORRUPT_MODEL, "the saved model is truncated in its operator diagonal");
  fo.equivalent_parameters = body.f64();
  fo.residual_sd = body.f64();
  fo.operator_trace = body.f64();
  fo.first_delta = body.f64();
  fo.second_delta = body.f64();
  body.f64s(fo.predictor_scales.data(), up);
  for (std::size_t i = 0; i < n; ++i) fo.residuals[i] = r.inputs.response[i] - fo.fitted[i];
  // The box depends on the scales, read only now.
  quarvel::api::describe_fit(ctx, *m);

  const int checked = read_tree_and_check(ctx, body, body_end, size, version, *m);
  if (checked != QUARVEL_OK) return checked;
  // Maps not in the bytes (format 1) are made from the data, as the fit
  // made them.
  const std::shared_ptr<quarvel::operator_store>& store = r.outputs.operators;
  if (store && !store->maps) {
    auto maps = std::make_shared<quarvel::operator_maps>();
    quarvel::maps_from_data(ctx, r, *maps);
    store->maps = std::move(maps);
  }
  out = std::move(m);
  return QUARVEL_OK;
}

}  // namespace

extern "C" QUARVEL_MODEL_API int quarvel_model_save(const quarvel_model* model, void* buffer, size_t* size) {
  return quarvel::api::guarded([&]() -> int {
    if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
    if (size == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "size is null");
    const std::shared_ptr<const quarvel::operator_maps> maps = kept_maps(*model);
    writer counter(nullptr);
    write_model(*model, maps.get(), counter);
    const std::size_t needed = counter.size() + checksum_bytes;
    if (buffer == nullptr) {
      *size = needed;
      return QUARVEL_OK;
    }
    if (*size < needed) {
      const std::size_t room = *size;
      *size = needed;
      return fail(QUARVEL_BUFFER_TOO_SMALL, "the buffer has %zu bytes: the model needs %zu", room, needed);
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    writer w(out);
    write_model(*model, maps.get(), w);
    writer length(out + 16);
    length.u64(needed);
    writer check(out + w.size());
    check.u64(checksum_of(out, w.size()));
    *size = needed;
    return QUARVEL_OK;
  });
}

extern "C" QUARVEL_MODEL_API int quarvel_model_load(const void* buffer, size_t size, quarvel_model** model) {
  return quarvel::api::guarded([&]() -> int {
    if (buffer == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "buffer is null");
    if (model == nullptr) return fail(QUARVEL_NULL_ARGUMENT, "model is null");
    std::unique_ptr<quarvel_model> m;
    const int status = read_model(static_cast<const unsigned char*>(buffer), size, m);
    if (status != QUARVEL_OK) return status;
    *model = m.release();
    return QUARVEL_OK;
  });
}
