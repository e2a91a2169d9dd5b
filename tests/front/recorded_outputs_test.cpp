// Recorded outputs: every result of the fitting interface (fitted values,
// residuals, weights, the operator diagonal, the statistics, the saved tree,
// predictions, standard errors, the scaled new points, the engine's
// diagnostics) on a grid of cases, compared bit for bit with the outputs
// recorded from an earlier build.  A change that must not alter results
// (a restructuring, a faster loop) proves it here.
//
// Two record files beside this source:
//   recorded_outputs.txt     per case a 64-bit hash of each output group and
//                            a few values to help a diagnosis;
//   recorded_degenerate.txt  tied, duplicated, constant and collinear data in
//                            full values (17 significant digits), so that a
//                            change meant to alter them can show by how much.
// To record again (after a change that is meant to alter results, with a
// note saying why), run the program directly with QUARVEL_RECORD set:
//   QUARVEL_RECORD=1 build/test/tests/front_recorded_outputs_test
// It rewrites both files once every case has run.
//
// The records hold for the reference BLAS: another BLAS rounds its sums in
// another order, and the comparison is skipped there.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/machine.h"
#include "front/fit_driver.h"
#include "front/fit_record.h"
#include "front/predict.h"
#include "quarvel.h"
#include "support/uniform_source.h"

#ifndef QUARVEL_RECORD_DIR
#error "QUARVEL_RECORD_DIR must name the folder of the record files"
#endif

namespace quarvel {
namespace {

using testing::uniform_source;

// ---------------------------------------------------------------- the cases

enum class data_shape {
  smooth,       // uniform predictors of unequal ranges, a smooth response with noise
  clustered,    // a few tight clusters far apart
  tied,         // every predictor takes one of five values
  duplicated,   // every observation appears twice
  constant,     // the last predictor is constant
  collinear,    // the last predictor is an affine function of the first
};

enum class weight_kind { unit, varied, with_zeros, all_zero };

struct case_spec {
  std::string name;
  int n = 100, p = 1;
  data_shape shape = data_shape::smooth;
  weight_kind weights = weight_kind::unit;
  double span = 0.75;
  int degree = 1;
  int normalize = 1;
  unsigned parametric = 0;  // bit j: predictor j conditionally parametric
  unsigned dropped = 0;     // bit j: square of predictor j dropped
  const char* family = "gaussian";
  const char* surface = "interpolate";
  const char* statistics = "approximate";
  const char* trace = "wait.to.decide";
  double cell = 0.2;
  int iterations = 4;
  bool standard_errors = true;  // predict a second time with standard errors
  bool entry = false;           // through quarveldll instead of the fitting interface
  std::uint64_t seed = 1;
};

std::string size_name(int n) {
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

// A case of n observations of p predictors shaped `shape`, with the defaults.
case_spec named_case(const std::string& name, int n, int p, data_shape shape) {
  case_spec c;
  c.name = name;
  c.n = n;
  c.p = p;
  c.shape = shape;
  return c;
}

std::vector<case_spec> recorded_cases() {
  std::vector<case_spec> cases;
  // The interpolated surface with the defaults over p and n (standard errors
  // where the kept operator stays small).
  for (int p = 1; p <= 8; ++p)
    for (int n : {20, 100, 1000, 10000}) {
      case_spec c;
      c.name = "grid_p" + std::to_string(p) + "_n" + size_name(n);
      c.n = n;
      c.p = p;
      c.standard_errors = n <= 1000;
      c.seed = std::uint64_t(100 * p + n);
      cases.push_back(c);
    }
  for (int p : {1, 2, 4}) {
    case_spec c;
    c.name = "large_p" + std::to_string(p) + "_n200k";
    c.n = 200000;
    c.p = p;
    c.standard_errors = false;
    c.seed = 7 + std::uint64_t(p);
    cases.push_back(c);
  }
  // Exact statistics and the direct surface up to n = 2000 (exact
  // statistics cost n^3: up to n = 600, past the size at which the trace
  // mode turns approximate).
  for (const char* surface : {"interpolate", "direct"})
    for (const char* statistics : {"exact", "approximate", "none"})
      for (int p : {1, 2, 3})
        for (int n : {20, 200, 600, 2000}) {
          const bool exact = std::strcmp(statistics, "exact") == 0;
          if (n == 600 && (p != 2 || !exact)) continue;
          if (n == 2000 && (p != 2 || exact)) continue;
          if (std::strcmp(surface, "interpolate") == 0 && std::strcmp(statistics, "approximate") == 0) continue;
          case_spec c;
          c.name = std::string(surface) + "_" + statistics + "_p" + std::to_string(p) + "_n" + size_name(n);
          for (char& ch : c.name)
            if (ch == '.') ch = '_';
          c.n = n;
          c.p = p;
          c.surface = surface;
          c.statistics = statistics;
          c.standard_errors = n <= 200;
          c.seed = std::uint64_t(1000 + 10 * p + n);
          cases.push_back(c);
        }
  // The options of the fitting interface, one or two at a time, on both
  // surfaces.
  struct option_case {
    const char* name;
    void (*set)(case_spec&);
  };
  const option_case options[] = {
      {"degree0", [](case_spec& c) { c.degree = 0; }},
      {"degree2", [](case_spec& c) { c.degree = 2; }},
      {"degree2_p3", [](case_spec& c) { c.degree = 2, c.p = 3; }},
      {"symmetric", [](case_spec& c) { c.family = "symmetric"; }},
      {"symmetric_one_pass", [](case_spec& c) { c.family = "symmetric", c.iterations = 1; }},
      {"symmetric_degree2_weights", [](case_spec& c) {
         c.family = "symmetric", c.degree = 2, c.weights = weight_kind::varied;
       }},
      {"statistics_exact", [](case_spec& c) { c.statistics = "exact"; }},
      {"statistics_none", [](case_spec& c) { c.statistics = "none"; }},
      {"trace_exact", [](case_spec& c) { c.trace = "exact", c.n = 600; }},
      {"trace_approximate", [](case_spec& c) { c.trace = "approximate"; }},
      {"parametric_first", [](case_spec& c) { c.parametric = 1u; }},
      {"parametric_first_degree2", [](case_spec& c) { c.parametric = 1u, c.degree = 2; }},
      {"parametric_two_of_three", [](case_spec& c) { c.parametric = 5u, c.p = 3, c.degree = 2; }},
      {"drop_square_second", [](case_spec& c) { c.dropped = 2u, c.degree = 2; }},
      {"drop_square_both", [](case_spec& c) { c.dropped = 3u, c.degree = 2; }},
      {"drop_square_parametric", [](case_spec& c) { c.dropped = 1u, c.parametric = 2u, c.degree = 2; }},
      {"weights_varied", [](case_spec& c) { c.weights = weight_kind::varied; }},
      {"weights_with_zeros", [](case_spec& c) { c.weights = weight_kind::with_zeros; }},
      {"weights_zeros_symmetric", [](case_spec& c) { c.weights = weight_kind::with_zeros, c.family = "symmetric"; }},
      {"cell_small", [](case_spec& c) { c.cell = 0.02; }},
      {"cell_large", [](case_spec& c) { c.cell = 2.0; }},
      {"span_small", [](case_spec& c) { c.span = 0.2; }},
      {"span_one", [](case_spec& c) { c.span = 1.0; }},
      {"span_above_one", [](case_spec& c) { c.span = 2.5; }},
      {"span_small_degree2_p3", [](case_spec& c) { c.span = 0.3, c.degree = 2, c.p = 3; }},
      {"not_normalized", [](case_spec& c) { c.normalize = 0; }},
      {"clustered", [](case_spec& c) { c.shape = data_shape::clustered; }},
      {"clustered_p3_degree2", [](case_spec& c) { c.shape = data_shape::clustered, c.p = 3, c.degree = 2; }},
      {"clustered_small_cell", [](case_spec& c) { c.shape = data_shape::clustered, c.cell = 0.02; }},
      {"refused_degree1_dropped", [](case_spec& c) { c.dropped = 1u; }},
      {"refused_all_parametric", [](case_spec& c) { c.parametric = 3u; }},
      {"refused_surface_string", [](case_spec& c) { c.surface = "Direct"; }},
  };
  for (const char* surface : {"interpolate", "direct"})
    for (const option_case& o : options) {
      case_spec c;
      c.name = std::string("option_") + (surface[0] == 'i' ? "interpolate_" : "direct_") + o.name;
      c.n = 150;
      c.p = 2;
      c.surface = surface;
      c.seed = std::uint64_t(5000 + cases.size());
      o.set(c);
      cases.push_back(c);
    }
  cases.push_back(named_case("clustered_p2_n20k", 20000, 2, data_shape::clustered));
  cases.back().standard_errors = false;
  // The exported entry.
  for (int p : {1, 2, 4})
    for (int n : {30, 700}) {
      case_spec c;
      c.name = "entry_p" + std::to_string(p) + "_n" + size_name(n);
      c.n = n;
      c.p = p;
      c.entry = true;
      c.seed = std::uint64_t(9000 + 10 * p + n);
      cases.push_back(c);
    }
  return cases;
}

// Tied and degenerate data, which work on the engine's soundness may change
// on purpose: kept apart, in full values.
std::vector<case_spec> degenerate_cases() {
  std::vector<case_spec> cases;
  const struct {
    const char* name;
    data_shape shape;
  } shapes[] = {{"tied", data_shape::tied},
                {"duplicated", data_shape::duplicated},
                {"constant", data_shape::constant},
                {"collinear", data_shape::collinear}};
  for (const auto& s : shapes)
    for (int p : {1, 2, 3}) {
      if (p == 1 && (s.shape == data_shape::constant || s.shape == data_shape::collinear)) continue;
      for (const char* surface : {"interpolate", "direct"})
        for (int degree : {1, 2}) {
          case_spec c;
          c.name = std::string(s.name) + "_p" + std::to_string(p) + "_" + surface + "_degree" + std::to_string(degree);
          c.n = 30;
          c.p = p;
          c.shape = s.shape;
          c.surface = surface;
          c.degree = degree;
          c.statistics = "exact";
          c.seed = std::uint64_t(700 + cases.size());
          cases.push_back(c);
        }
    }
  cases.push_back(named_case("constant_p2_not_normalized", 40, 2, data_shape::constant));
  cases.back().normalize = 0;
  cases.push_back(named_case("tied_p1_symmetric", 60, 1, data_shape::tied));
  cases.back().family = "symmetric";
  cases.push_back(named_case("tied_p2_n600_approximate", 600, 2, data_shape::tied));
  cases.back().standard_errors = false;
  for (const char* surface : {"interpolate", "direct"}) {
    case_spec c;
    c.name = std::string("all_weights_zero_") + surface;
    c.n = 30;
    c.p = 2;
    c.surface = surface;
    c.weights = weight_kind::all_zero;
    cases.push_back(c);
  }
  return cases;
}

// ------------------------------------------------------------- the data

struct case_data {
  std::vector<double> x, y, weights, new_points;  // predictor-major
  int m = 0;
};

case_data make_data(const case_spec& c) {
  uniform_source u(c.seed * 0x9E3779B97F4A7C15ULL + 12345);
  const std::size_t n = std::size_t(c.n), p = std::size_t(c.p);
  case_data d;
  d.x.assign(n * p, 0.0);
  d.y.assign(n, 0.0);
  // Unequal ranges and offsets, so that the scaling matters.
  auto range = [](std::size_t j) { return 1.0 + 1.5 * double(j); };
  auto offset = [](std::size_t j) { return -0.5 * double(j); };
  std::vector<double> centres(5 * p);
  for (double& v : centres) v = u.next();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t cluster = i % 5;
    for (std::size_t j = 0; j < p; ++j) {
      double v = u.next();
      switch (c.shape) {
        case data_shape::clustered: v = centres[cluster * p + j] + 0.01 * v; break;
        case data_shape::tied: v = std::floor(5.0 * v) / 4.0; break;
        case data_shape::duplicated:
          if (i % 2 == 1) v = (d.x[j * n + i - 1] - offset(j)) / range(j);
          break;
        default: break;
      }
      d.x[j * n + i] = offset(j) + range(j) * v;
    }
    if (p >= 2 && c.shape == data_shape::constant) d.x[(p - 1) * n + i] = 2.5;
    if (p >= 2 && c.shape == data_shape::collinear) d.x[(p - 1) * n + i] = 3.0 * d.x[i] - 1.0;
    double s = 0.0;
    for (std::size_t j = 0; j < p; ++j) s += std::sin(2.0 * double(j + 1) * d.x[j * n + i] / range(j));
    d.y[i] = s + 0.3 * (u.next() - 0.5);
    if (c.shape == data_shape::duplicated && i % 2 == 1) d.y[i] = d.y[i - 1];
  }
  // A few gross outliers for the robust fits to resist.
  if (n >= 20)
    for (std::size_t i = 3; i < n; i += n / 7 + 1) d.y[i] += 4.0;
  d.weights.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (c.weights == weight_kind::varied || c.weights == weight_kind::with_zeros) d.weights[i] = 0.25 + 2.0 * u.next();
    if (c.weights == weight_kind::with_zeros && i % 6 == 2) d.weights[i] = 0.0;
    if (c.weights == weight_kind::all_zero) d.weights[i] = 0.0;
  }
  // New points: inside the data's ranges, a few beyond them, and some of the
  // observations themselves.
  const int inside = 12, outside = 3, own = 5;
  d.m = inside + outside + own;
  d.new_points.assign(std::size_t(d.m) * p, 0.0);
  for (int q = 0; q < d.m; ++q)
    for (std::size_t j = 0; j < p; ++j) {
      double v;
      if (q < inside)
        v = offset(j) + range(j) * (0.05 + 0.9 * u.next());
      else if (q < inside + outside)
        v = offset(j) + range(j) * (q % 2 == 0 ? -0.3 : 1.3);
      else
        v = d.x[j * n + std::size_t(q - inside - outside) * (n / own)];
      d.new_points[j * std::size_t(d.m) + std::size_t(q)] = v;
    }
  return d;
}

// ------------------------------------------------------------- the outputs

// The outputs of one case, in named groups of numbers (integers as exact
// doubles).
struct case_outputs {
  int status = 0;
  std::vector<std::pair<std::string, std::vector<double>>> groups;
  void add(const std::string& name, std::vector<double> values) { groups.emplace_back(name, std::move(values)); }
};

template <class V>
std::vector<double> as_doubles(const V& v, std::size_t count) {
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(v[i]);
  return out;
}

template <class V>
void append(std::vector<double>& to, const V& v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) to.push_back(static_cast<double>(v[i]));
}

// The engine's reports in order, a run of equal reports as one: kind, code,
// a hash of the text, the number of values, the values, the run's length;
// last the number of entries the log dropped.
std::vector<double> diagnostic_values(fit_context& ctx) {
  std::vector<double> out;
  const std::vector<diagnostic> log = ctx.log.entries();
  for (std::size_t i = 0; i < log.size();) {
    const diagnostic& g = log[i];
    std::size_t run = 1;
    while (i + run < log.size() && log[i + run].kind == g.kind && log[i + run].code == g.code &&
           log[i + run].text == g.text && log[i + run].values == g.values)
      ++run;
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : g.text) h = (h ^ ch) * 16777619u;
    out.push_back(double(g.kind));
    out.push_back(double(g.code));
    out.push_back(double(h));
    out.push_back(double(g.values.size()));
    out.insert(out.end(), g.values.begin(), g.values.end());
    out.push_back(double(run));
    i += run;
  }
  out.push_back(double(ctx.log.dropped()));
  return out;
}

case_outputs run_entry(const case_spec& c, case_data& d) {
  case_outputs o;
  const double n = c.n, p = c.p, m = d.m, degree = 1;
  double error = 0;
  std::vector<double> fitted(std::size_t(c.n)), predicted(std::size_t(d.m));
  quarveldll(d.x.data(), d.y.data(), &n, &p, fitted.data(), predicted.data(), d.new_points.data(), &m, nullptr,
             &degree, nullptr, &error);
  o.status = int(error);
  o.add("fit", fitted);
  o.add("pred", predicted);
  o.add("points", d.new_points);
  return o;
}

// The case through the front end, in one call's context (one thread, the
// chained selection, as the entry runs), whose diagnostics are recorded.
case_outputs run_case(const case_spec& c) {
  case_data d = make_data(c);
  if (c.entry) return run_entry(c, d);
  fit_context ctx;
  case_outputs o;
  const std::size_t n = std::size_t(c.n), p = std::size_t(c.p), m = std::size_t(d.m);
  fit_record r;
  model_setup(ctx, d.x.data(), d.y.data(), c.n, c.p, r);
  std::copy(d.weights.begin(), d.weights.end(), r.inputs.prior_weights.begin());
  r.model.span = c.span;
  r.model.degree = c.degree;
  r.model.normalize = c.normalize;
  for (int j = 0; j < c.p; ++j) {
    r.model.parametric[j] = (c.parametric >> j) & 1u;
    r.model.square_dropped[j] = (c.dropped >> j) & 1u;
  }
  r.control.cell = c.cell;
  r.control.iterations = c.iterations;
  // The words of the options are read where they enter, and a word of no
  // value is refused there as a fit refuses a bad option: after the
  // predictor count.
  const bool words_known = parse_option(c.family, r.model.family) && parse_option(c.surface, r.control.surface) &&
                           parse_option(c.statistics, r.control.statistics) &&
                           parse_option(c.trace, r.control.trace_mode);
  o.status = !words_known && c.p >= 1 && c.p <= max_predictors ? status_bad_option : fit_model(ctx, r);
  if (o.status != 0) {
    o.add("diagnostics", diagnostic_values(ctx));
    return o;
  }
  const fit_outputs& f = r.outputs;
  std::vector<double> fit;
  append(fit, f.fitted, n);
  append(fit, f.residuals, n);
  append(fit, f.robust_weights, n);
  append(fit, f.pseudo_responses, n);
  append(fit, f.operator_diagonal, n);
  o.add("fit", fit);
  std::vector<double> stats = {f.operator_trace, f.first_delta, f.second_delta, f.equivalent_parameters,
                               f.residual_sd};
  append(stats, f.predictor_scales, p);
  o.add("stats", stats);
  // The tree as a prediction rebuilds it: sizes, cuts, box, vertex values.
  // The lengths of the engine vectors it was built in (sizes 6 and 7) are
  // left out: they describe the workspace, not the tree.
  const saved_tree& t = r.tree;
  const std::size_t nc = std::size_t(t.tree_sizes[3]), nv = std::size_t(t.tree_sizes[4]);
  std::vector<double> tree;
  append(tree, t.tree_sizes, 5);
  if (std::strcmp(c.surface, "interpolate") == 0) {
    append(tree, t.cut_dimensions, nc);
    append(tree, t.cut_values, nc);
    append(tree, t.bounding_box, 2 * p);
    append(tree, t.vertex_values, (p + 1) * nv);
  }
  o.add("tree", tree);
  std::vector<double> points = d.new_points;
  prediction_record pr;
  predict(ctx, points.data(), d.m, r, pr, 0);
  o.add("pred", as_doubles(pr.values, m));
  o.add("points", points);
  if (c.standard_errors) {
    std::vector<double> again = d.new_points;
    prediction_record pe;
    predict(ctx, again.data(), d.m, r, pe, 1);
    std::vector<double> se = as_doubles(pe.standard_errors, m);
    append(se, pe.values, m);
    se.push_back(pe.residual_sd);
    se.push_back(pe.lookup_df);
    o.add("se", se);
  }
  o.add("diagnostics", diagnostic_values(ctx));
  return o;
}

// ------------------------------------------------------------- the records

std::uint64_t hash_of(const std::vector<double>& v) {
  std::uint64_t h = 14695981039346656037ULL;
  for (double x : v) {
    unsigned char bytes[sizeof x];
    std::memcpy(bytes, &x, sizeof x);
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}

std::string number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// One line of the hashed record: name, status, group=hash..., then the
// first value and the sum of the finite values of each group after a '#'
// (not compared).
std::string hashed_line(const std::string& name, const case_outputs& o) {
  std::ostringstream s;
  s << name << " status=" << o.status;
  for (const auto& [group, values] : o.groups) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, hash_of(values));
    s << " " << group << "=" << hex;
  }
  s << " #";
  for (const auto& [group, values] : o.groups) {
    if (values.empty() || group == "diagnostics") continue;
    double sum = 0.0;
    for (double v : values)
      if (std::isfinite(v)) sum += v;
    s << " " << group << "[0]=" << number(values[0]) << " sum=" << number(sum);
  }
  return s.str();
}

// The full record of a case: a "case NAME status S" line, one line per
// group ("GROUP COUNT v1 v2 ..."), "end".
std::string full_block(const std::string& name, const case_outputs& o) {
  std::ostringstream s;
  s << "case " << name << " status " << o.status << "\n";
  for (const auto& [group, values] : o.groups) {
    s << group << " " << values.size();
    for (double v : values) s << " " << number(v);
    s << "\n";
  }
  s << "end\n";
  return s.str();
}

std::string record_path(const char* file) { return std::string(QUARVEL_RECORD_DIR) + "/" + file; }

const char* const hashed_file = "recorded_outputs.txt";
const char* const full_file = "recorded_degenerate.txt";

// Recorded lines (hashed file) or blocks (full file) by case name.
std::map<std::string, std::string> read_record(const char* file) {
  std::map<std::string, std::string> record;
  std::ifstream in(record_path(file));
  std::string line, block, name;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';') continue;
    if (std::strcmp(file, hashed_file) == 0) {
      record[line.substr(0, line.find(' '))] = line;
      continue;
    }
    if (line.rfind("case ", 0) == 0) {
      name = line.substr(5, line.find(' ', 5) - 5);
      block.clear();
    }
    block += line + "\n";
    if (line == "end") record[name] = block;
  }
  return record;
}

const std::map<std::string, std::string>& recorded(const char* file) {
  static std::map<std::string, std::map<std::string, std::string>> cache;
  auto it = cache.find(file);
  if (it == cache.end()) it = cache.emplace(file, read_record(file)).first;
  return it->second;
}

bool recording() { return std::getenv("QUARVEL_RECORD") != nullptr; }

// New records collected while recording, written once every case has run.
std::map<std::string, std::string>& new_records(const char* file) {
  static std::map<std::string, std::map<std::string, std::string>> records;
  return records[file];
}

void write_record(const char* file, const std::vector<case_spec>& cases, const char* header) {
  const std::map<std::string, std::string>& lines = new_records(file);
  for (const case_spec& c : cases)
    if (lines.count(c.name) == 0) return;  // not every case ran: keep the old record
  std::ofstream out(record_path(file));
  out << header;
  for (const case_spec& c : cases) {
    const std::string& text = lines.at(c.name);
    out << text << (text.back() == '\n' ? "" : "\n");
  }
  std::fprintf(stderr, "recorded %zu cases in %s\n", cases.size(), record_path(file).c_str());
}

class record_writer : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!recording()) return;
    write_record(hashed_file, recorded_cases(),
                 "; Outputs of the fitting interface, hashed per group (tests/front/recorded_outputs_test.cpp).\n"
                 "; Record again with QUARVEL_RECORD=1 build/test/tests/front_recorded_outputs_test.\n");
    write_record(full_file, degenerate_cases(),
                 "; Tied and degenerate data in full values (tests/front/recorded_outputs_test.cpp).\n"
                 "; Record again with QUARVEL_RECORD=1 build/test/tests/front_recorded_outputs_test,\n"
                 "; with a note in the commit saying why the results changed.\n");
  }
};
const auto* const writer = ::testing::AddGlobalTestEnvironment(new record_writer);

// The recorded values hold for the reference BLAS only.
bool system_blas_is_reference() { return dlsym(RTLD_DEFAULT, "openblas_get_config") == nullptr; }

// Parses a full block into its status and groups.
case_outputs parse_block(const std::string& block) {
  case_outputs o;
  std::istringstream in(block);
  std::string word, name;
  in >> word >> name >> word >> o.status;
  while (in >> word && word != "end") {
    std::size_t count = 0;
    in >> count;
    std::vector<double> values(count);
    for (double& v : values) {
      std::string text;
      in >> text;
      v = std::strtod(text.c_str(), nullptr);
    }
    o.add(word, values);
  }
  return o;
}

bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// ------------------------------------------------------------- the tests

std::string case_name(const ::testing::TestParamInfo<case_spec>& info) { return info.param.name; }

// A failure names its case, not the bytes of the case's record.
void PrintTo(const case_spec& c, std::ostream* os) { *os << c.name; }

class RecordedOutputs : public ::testing::TestWithParam<case_spec> {};

TEST_P(RecordedOutputs, ReproduceBitwise) {
  const case_spec& c = GetParam();
  if (!system_blas_is_reference()) GTEST_SKIP() << "the system BLAS is not the reference BLAS";
  const std::string line = hashed_line(c.name, run_case(c));
  if (recording()) {
    new_records(hashed_file)[c.name] = line;
    return;
  }
  const auto& record = recorded(hashed_file);
  auto it = record.find(c.name);
  ASSERT_NE(it, record.end()) << "no recorded outputs for " << c.name << " in " << record_path(hashed_file);
  // Only the part before '#' is compared; the values after it help to read a
  // difference.
  auto compared = [](const std::string& s) { return s.substr(0, s.find(" #")); };
  EXPECT_EQ(compared(line), compared(it->second)) << "now:      " << line << "\nrecorded: " << it->second;
}

INSTANTIATE_TEST_SUITE_P(Grid, RecordedOutputs, ::testing::ValuesIn(recorded_cases()), case_name);

class RecordedDegenerate : public ::testing::TestWithParam<case_spec> {};

TEST_P(RecordedDegenerate, ReproduceBitwise) {
  const case_spec& c = GetParam();
  if (!system_blas_is_reference()) GTEST_SKIP() << "the system BLAS is not the reference BLAS";
  const case_outputs now = run_case(c);
  if (recording()) {
    new_records(full_file)[c.name] = full_block(c.name, now);
    return;
  }
  const auto& record = recorded(full_file);
  auto it = record.find(c.name);
  ASSERT_NE(it, record.end()) << "no recorded outputs for " << c.name << " in " << record_path(full_file);
  const case_outputs then = parse_block(it->second);
  ASSERT_EQ(now.status, then.status);
  ASSERT_EQ(now.groups.size(), then.groups.size());
  for (std::size_t g = 0; g < now.groups.size(); ++g) {
    const auto& [group, values] = now.groups[g];
    const std::vector<double>& old = then.groups[g].second;
    ASSERT_EQ(group, then.groups[g].first);
    ASSERT_EQ(values.size(), old.size()) << group;
    // Every difference, and the largest relative one, so that a deliberate
    // change can show its size.
    std::size_t differences = 0, first = 0;
    double largest = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (same_bits(values[i], old[i])) continue;
      if (differences++ == 0) first = i;
      const double scale = std::max(std::fabs(old[i]), std::fabs(values[i]));
      const double relative = scale > 0 ? std::fabs(values[i] - old[i]) / scale : 0.0;
      largest = std::max(largest, std::isnan(relative) ? HUGE_VAL : relative);
    }
    EXPECT_EQ(differences, 0u) << group << ": " << differences << " of " << values.size()
                               << " values differ, largest relative difference " << largest << "; first at " << first
                               << ": now " << number(values[first]) << ", recorded " << number(old[first]);
  }
}

INSTANTIATE_TEST_SUITE_P(Degenerate, RecordedDegenerate, ::testing::ValuesIn(degenerate_cases()), case_name);

}  // namespace
}  // namespace quarvel
