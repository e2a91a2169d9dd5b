#include "front/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/blocks.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "front/raw_fit.h"
#include "front/robust.h"
#include "localfit/local_fit.h"
#include "localfit/operator_maps.h"
#include "localfit/operator_products.h"

namespace quarvel {

namespace {

bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Columns at least this long are sorted by radix passes.
constexpr std::size_t radix_sort_length = 1024;

bool one_of(const char* value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (same(value, a)) return true;
  return false;
}

bool all_finite(const large_vector<double>& v) {
  const double* x = v.data();
  return all_blocks(v.size(), [&](std::size_t begin, std::size_t end) {
    return std::all_of(x + begin, x + end, [](double e) { return std::isfinite(e); });
  });
}

// The options a fit can run with: recognised strings, and numbers within the
// ranges the engine supports.
bool options_valid(const fit_record& r) {
  const model_options& mo = r.model;
  const control_options& co = r.control;
  const int p = r.inputs.predictor_count;
  if (mo.family == nullptr) return false;
  if (!one_of(co.surface, {"interpolate", "direct"})) return false;
  if (!one_of(co.statistics, {"approximate", "exact", "none"})) return false;
  if (!one_of(co.trace_mode, {"wait.to.decide", "exact", "approximate"})) return false;
  if (!(std::isfinite(mo.span) && mo.span > 0)) return false;
  if (mo.degree < 0 || mo.degree > 2) return false;
  if (!(std::isfinite(co.cell) && co.cell > 0)) return false;
  if (co.iterations < 0) return false;
  if (co.threads < 0) return false;
  if (co.independent_fits != 0 && co.independent_fits != 1) return false;
  int dropped = 0;
  for (int j = 0; j < p; ++j) {
    if (mo.parametric[j] != 0 && mo.parametric[j] != 1) return false;
    if (mo.square_dropped[j] != 0 && mo.square_dropped[j] != 1) return false;
    dropped += mo.square_dropped[j];
  }
  return local_term_count(p, mo.degree, dropped) <= max_terms;
}

bool record_has_enough_observations(const fit_record& r) {
  int dropped = 0;
  for (int j = 0; j < r.inputs.predictor_count; ++j) dropped += r.model.square_dropped[j];
  return enough_observations(r.inputs.observation_count, r.inputs.predictor_count, r.model.span, r.model.degree,
                             dropped, r.model.normalize);
}

// Every predictor and response finite, every prior weight finite and not
// negative; the observations scanned in blocks.
bool data_valid(const fit_record& r) {
  const fit_inputs& in = r.inputs;
  const std::size_t un = in.response.size();
  const std::size_t up = static_cast<std::size_t>(in.predictor_count);
  return all_blocks(un, [&](std::size_t begin, std::size_t end) {
    bool good = true;
    for (std::size_t j = 0; j < up; ++j)
      for (std::size_t i = begin; i < end; ++i) good &= static_cast<bool>(std::isfinite(in.predictors[j * un + i]));
    for (std::size_t i = begin; i < end; ++i)
      good &= std::isfinite(in.response[i]) && std::isfinite(in.prior_weights[i]) && in.prior_weights[i] >= 0;
    return good;
  });
}

// The standard deviation of sorted[trim..n-trim-1], computed in units of
// 2^e (each value divided by 2^e, the result multiplied by it; in units of 1
// the values are taken as they are).
double trimmed_spread(const double* sorted, int n, int trim, int e) {
  const auto unit = [e](double v) { return e == 0 ? v : std::ldexp(v, -e); };
  double sum = 0.0;
  for (int i = trim; i <= n - trim - 1; ++i) sum += unit(sorted[static_cast<std::size_t>(i)]);
  const double mean = sum / (n - 2 * trim);
  double ss = 0.0;
  for (int i = trim; i <= n - trim - 1; ++i) {
    const double dev = unit(sorted[static_cast<std::size_t>(i)]) - mean;
    ss += dev * dev;
  }
  return std::ldexp(std::sqrt(ss / (n - 2 * trim - 1)), e);
}

}  // namespace

double trimmed_scale(const double* column, std::size_t n, double* a, double* b, int blocks, const double** sorted_out) {
  const int count = static_cast<int>(n);
  const int trim = static_cast<int>(std::ceil(0.1 * count));
  const double* sorted = sort_ascending(column, n, a, b, blocks);
  if (sorted_out != nullptr) *sorted_out = sorted;
  double scale = trimmed_spread(sorted, count, trim, 0);
  // The squares of a spread far from 1 underflow or overflow: the same sums
  // in units of a power of two near the trimmed values' size.
  if (!(scale >= 0x1p-400 && scale <= 0x1p400)) {
    const double size = std::max(std::fabs(sorted[static_cast<std::size_t>(trim)]),
                                 std::fabs(sorted[static_cast<std::size_t>(count - trim - 1)]));
    if (size > 0.0) scale = trimmed_spread(sorted, count, trim, std::ilogb(size));
  }
  return scale;
}

double predictor_unit(const fit_inputs& in) {
  return std::ldexp(1.0, predictor_exponent(in.predictors.data(), static_cast<std::size_t>(in.observation_count),
                                            in.predictor_count));
}

std::vector<double> predictor_scales_of(const fit_inputs& in, int normalize) {
  const std::size_t un = static_cast<std::size_t>(in.observation_count);
  const std::size_t up = static_cast<std::size_t>(in.predictor_count);
  if (normalize == 0 || up < 2) return std::vector<double>(up, predictor_unit(in));
  std::vector<double> scales(up);
  zeroed_array<double> a(un, zeroed_array<double>::whole), b(un, zeroed_array<double>::whole);
  for (std::size_t j = 0; j < up; ++j) scales[j] = trimmed_scale(in.predictors.data() + j * un, un, a.data(), b.data());
  return scales;
}

namespace {

// Divides each predictor by its 10 %-trimmed standard deviation into its
// ordered column: column place[j] of `ordered` (n x p, predictor-major) is
// predictor j over scales[j].  buffer holds n doubles of scratch.  Returns
// fit_ok; status_zero_scale when a scale is 0 or not finite (the scales are
// then written up to the first such one, in column order); otherwise
// status_not_representable when a value divided by its scale lies beyond
// the largest double (an outlier more than about 1e308 spreads away).
int scale_predictors(const fit_inputs& in, const std::vector<std::size_t>& place, double* ordered, double* buffer,
                      std::vector<double>& predictor_scales) {
  const int n = in.observation_count;
  const int p = in.predictor_count;
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t up = static_cast<std::size_t>(p);
  // Long columns, when the call has at least twice as many threads as there
  // are columns, are sorted and scaled in blocks over the threads, one column
  // after another; otherwise one column per item, each with an n-double
  // buffer of its own when they run on several threads.  The scales are
  // taken in column order, and the first unusable one ends the fit.
  const int threads_per_column = block_count(un);
  const int blocks = threads_per_column >= 2 * p ? threads_per_column : 1;
  const int workers = blocks > 1 ? 1 : worker_count(p, static_cast<double>(n) * p);
  std::vector<zeroed_array<double>> spare(workers > 1 ? up - 1 : 0);
  for (zeroed_array<double>& b : spare) b = zeroed_array<double>(un, zeroed_array<double>::whole);
  std::vector<double> scales(up, 0.0);
  // overflows[j]: a value of predictor j over its scale is not a double.
  std::vector<char> overflows(up, 0);
  int status = fit_ok;
  run_items(
      p, workers,
      [&](int item, int) {
        const std::size_t j = static_cast<std::size_t>(item);
        const double* column = in.predictors.data() + j * un;
        double* target = ordered + place[j] * un;
        double* own = j == 0 || spare.empty() ? buffer : spare[j - 1].data();
        // The sorted values, in the buffer or in the predictor's ordered
        // column (written with the scaled values only after the sums).
        const double* sorted = nullptr;
        const double scale = trimmed_scale(column, un, own, target, blocks, &sorted);
        scales[j] = scale;
        // A zero (or overflowing) spread leaves no usable coordinates.
        if (!(scale > 0) || !std::isfinite(scale)) return;
        if (!std::isfinite(std::max(std::fabs(sorted[0]), std::fabs(sorted[un - 1])) / scale)) {
          overflows[j] = 1;
          return;
        }
        for_blocks(un, blocks, [&](int, std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) target[i] = column[i] / scale;
        });
      },
      [&](int item) {
        const std::size_t j = static_cast<std::size_t>(item);
        if (status == status_zero_scale) return;
        predictor_scales[j] = scales[j];
        if (!(scales[j] > 0) || !std::isfinite(scales[j]))
          status = status_zero_scale;
        else if (overflows[j] != 0)
          status = status_not_representable;
      },
      static_cast<double>(n));  // progress: a column's sort and scaling
  return status;
}

// The predictors in their order, unscaled: each predictor in its ordered
// column (column place[j] holds predictor j) of `ordered`, allocated here;
// or the record's own predictors when every one keeps its place and none is
// divided.  Unscaled predictors of extreme magnitude are fitted in units of
// a power of two, which every scale holds (1 at ordinary magnitudes).
const double* place_unscaled_predictors(const fit_inputs& in, const std::vector<std::size_t>& place,
                                        zeroed_array<double>& ordered, std::vector<double>& predictor_scales) {
  const std::size_t un = static_cast<std::size_t>(in.observation_count);
  const std::size_t up = static_cast<std::size_t>(in.predictor_count);
  const double unit = predictor_unit(in);
  for (double& s : predictor_scales) s = unit;
  bool own_places = true;
  for (std::size_t j = 0; j < up; ++j) own_places = own_places && place[j] == j;
  if (own_places && unit == 1.0) return in.predictors.data();
  ordered = zeroed_array<double>(un * up, zeroed_array<double>::whole);
  double* columns = ordered.data();
  for_blocks(un, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = 0; j < up; ++j) {
      const double* from = in.predictors.data() + j * un;
      double* to = columns + place[j] * un;
      for (std::size_t i = begin; i < end; ++i) to[i] = from[i] / unit;
    }
  });
  return columns;
}

// The observations of a fit of one predictor in ascending order of it: the
// passes run over them in that order (pass_in_order), so that the tree is
// cut over consecutive observations and every local fit finds its
// neighbourhood along the predictor and reads it where it lies
// (local_model::sorted_along).  The order is found once for all passes.
struct sorted_observations {
  zeroed_array<int> order;  // order[s]: the observation at position s (0-based)
  zeroed_array<double> x, y, prior;
  // The prior weights are all 1: those of the record stand for the sorted
  // ones (prior left empty).
  bool unit_prior = false;
  bool active() const { return order.size() > 0; }
};

// The sorted observations of data (n observations of one predictor) for a
// fit whose first pass is of `method`, or none (inactive) for more
// predictors, for chained fits (whose neighbourhoods do not depend on their
// point alone) and under exact statistics (whose trace is a sum over the
// operator matrix's rows, which a saved model's checks take in the
// observations' order; the n x n matrix keeps such fits small).
sorted_observations sort_observations(const fit_record& record, const pass_data& data, fit_method method) {
  sorted_observations sorted;
  const int n = record.inputs.observation_count;
  if (record.inputs.predictor_count != 1 || record.control.independent_fits == 0 || n < 1 ||
      method == fit_method::interpolate_exact || method == fit_method::direct_exact)
    return sorted;
  const std::size_t un = static_cast<std::size_t>(n);
  sorted.order = zeroed_array<int>(un, zeroed_array<int>::whole);
  sorted.x = zeroed_array<double>(un, zeroed_array<double>::whole);
  sort_order(data.x, un, sorted.order.data(), sorted.x.data());
  sorted.y = zeroed_array<double>(un, zeroed_array<double>::whole);
  const double* prior = data.prior_weights;
  sorted.unit_prior = std::all_of(prior, prior + un, [](double w) { return w == 1.0; });
  if (!sorted.unit_prior) sorted.prior = zeroed_array<double>(un, zeroed_array<double>::whole);
  const int* order = sorted.order.data();
  for_blocks(un, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      sorted.y[s] = data.y[static_cast<std::size_t>(order[s])];
      if (!sorted.unit_prior) sorted.prior[s] = prior[static_cast<std::size_t>(order[s])];
    }
  });
  return sorted;
}

// The solution maps of a pass over the sorted observations in the
// observations' numbers: a vertex that lists its responses' weights lists
// them by position in the sorted order, each turned into its observation's
// number (order[position - 1] + 1) and the list put in increasing numbers
// (as operator_maps keeps it).  The product form names no observation.
void number_listed_observations(operator_maps& maps, const int* order) {
  std::vector<std::size_t> by_number;
  std::vector<int> index;
  std::vector<double> value;
  const std::size_t width = static_cast<std::size_t>(maps.d + 1);
  for (std::size_t v = 0; v < maps.listed.size(); ++v) {
    if (maps.listed[v] == 0) continue;
    std::vector<int>& listed = maps.index[v];
    std::vector<double>& weights = maps.value[v];
    const std::size_t count = listed.size();
    for (int& j : listed) j = order[j - 1] + 1;
    by_number.resize(count);
    for (std::size_t l = 0; l < count; ++l) by_number[l] = l;
    std::sort(by_number.begin(), by_number.end(), [&](std::size_t a, std::size_t b) { return listed[a] < listed[b]; });
    index.resize(count);
    value.resize(count * width);
    for (std::size_t l = 0; l < count; ++l) {
      index[l] = listed[by_number[l]];
      for (std::size_t t = 0; t < width; ++t) value[l * width + t] = weights[by_number[l] * width + t];
    }
    listed.swap(index);
    weights.swap(value);
  }
}

// Whether a pass of `method` computes the operator diagonal.
bool computes_diagonal(fit_method method) {
  return method == fit_method::interpolate_1approx || method == fit_method::direct_approximate;
}

// raw_fit of one pass (data, method, result as there), over the sorted
// observations when they are active: responses y (n, in observation order;
// data.y when null), combined weights (n, in observation order; the prior
// weights when null).  The fitted values and the diagonal come back in
// observation order; `scratch` (n doubles, not read) holds the sorted
// fitted values until then.
void pass_in_order(const engine_model& model, const pass_data& data, const sorted_observations& sorted,
                   const double* y, const double* combined, fit_method method, pass_result& result, double* scratch) {
  if (!sorted.active()) {
    raw_fit(model, {y != nullptr ? y : data.y, data.x, data.prior_weights,
                    combined != nullptr ? combined : data.prior_weights},
            method, result);
    return;
  }
  const std::size_t un = sorted.order.size();
  const int* order = sorted.order.data();
  const double* prior = sorted.unit_prior ? data.prior_weights : sorted.prior.data();
  // The pass's own responses and combined weights, in the sorted order.
  zeroed_array<double> own_y(y != nullptr ? un : 0, zeroed_array<double>::whole),
      own_weights(combined != nullptr ? un : 0, zeroed_array<double>::whole);
  for_blocks(un, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      const std::size_t i = static_cast<std::size_t>(order[s]);
      if (y != nullptr) own_y[s] = y[i];
      if (combined != nullptr) own_weights[s] = combined[i];
    }
  });
  const bool diagonal = computes_diagonal(method);
  zeroed_array<double> own_diagonal(diagonal ? un : 0, zeroed_array<double>::whole);
  // A trace summed from the diagonal takes it in the observations' order:
  // position[i] is observation i's place in the sorted order.
  zeroed_array<int> position(diagonal ? un : 0, zeroed_array<int>::whole);
  if (diagonal)
    for_blocks(un, [&](std::size_t begin, std::size_t end) {
      for (std::size_t s = begin; s < end; ++s) position[static_cast<std::size_t>(order[s])] = static_cast<int>(s);
    });
  double* const fitted = result.fitted;
  double* const operator_diagonal = result.operator_diagonal;
  result.fitted = scratch;
  result.operator_diagonal = own_diagonal.data();
  result.diagonal_sum_order = diagonal ? position.data() : nullptr;
  raw_fit(model, {y != nullptr ? own_y.data() : sorted.y.data(), sorted.x.data(), prior,
                  combined != nullptr ? own_weights.data() : prior},
          method, result);
  result.fitted = fitted;
  result.operator_diagonal = operator_diagonal;
  result.diagonal_sum_order = nullptr;
  if (result.maps != nullptr) number_listed_observations(*result.maps, order);
  for_blocks(un, [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      const std::size_t i = static_cast<std::size_t>(order[s]);
      fitted[i] = scratch[s];
      if (diagonal) operator_diagonal[i] = own_diagonal[s];
    }
  });
}

// The passes of a fit over data.y and data.x with the prior weights
// data.prior_weights (the record's, or those in units of a power of four):
// the first by first_method, robustness_passes more by
// robust_method, each with the prior weights times the robustness weights of
// the pass before (1 at first), fitted values, tree and diagonal into the
// record, and the residuals of each pass; the trace and the deltas of the
// first pass (NaN where it computes none).
void fit_passes(fit_record& record, const engine_model& model, const pass_data& data,
                const sorted_observations& sorted, fit_method first_method, fit_method robust_method,
                int robustness_passes) {
  const fit_inputs& in = record.inputs;
  fit_outputs& out = record.outputs;
  const int n = in.observation_count;
  const std::size_t un = static_cast<std::size_t>(n);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double* weights = out.robust_weights.data();
  const double* prior = data.prior_weights;
  double* residuals = out.residuals.data();
  const double* fitted = out.fitted.data();
  // The first pass of an interpolating fit keeps the solution maps of its
  // vertex fits when asked (its weights are the prior weights, in the units
  // the fit takes them).
  std::shared_ptr<operator_maps> maps;
  if (record.control.keep_maps != 0 && same(record.control.surface, "interpolate"))
    maps = std::make_shared<operator_maps>();
  out.operators.reset();
  for (int pass = 0; pass <= robustness_passes; ++pass) {
    for_blocks(un, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) weights[i] *= prior[i];
    });
    pass_result result;
    result.fitted = out.fitted.data();
    result.tree = &record.tree;
    result.operator_diagonal = out.operator_diagonal.data();
    result.first_delta = result.second_delta = nan;
    // The first pass's combined weights are the prior weights (times 1).
    // Over the sorted observations the residuals hold the sorted fitted
    // values until they go to their places.
    result.maps = pass == 0 ? maps.get() : nullptr;
    pass_in_order(model, data, sorted, nullptr, pass == 0 ? nullptr : out.robust_weights.data(),
                  pass == 0 ? first_method : robust_method, result, residuals);
    if (pass == 0) {
      // Without statistics the deltas are undefined: NaN, never a number
      // left over from another fit.
      out.operator_trace = result.trace;
      out.first_delta = result.first_delta;
      out.second_delta = result.second_delta;
      if (maps) {
        out.operators = std::make_shared<operator_store>();
        out.operators->maps = std::move(maps);
      }
    }
    for_blocks(un, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) residuals[i] = data.y[i] - fitted[i];
    });
    if (pass < robustness_passes)
      robustness_weights(vec1<const double>(out.residuals.data(), n), n, vec1<double>(out.robust_weights.data(), n));
  }
}

// The pseudovalue fit of a robust fit: the pseudovalues of the responses
// data.y (into the record's pseudo_responses, from its fitted values and
// robustness weights) fitted over data.x with the
// prior weights data.prior_weights alone by `method`, with a tree and a
// diagonal of its own and its fitted values in buffer (n).  Returns the
// residuals of that fit.
large_vector<double> pseudovalue_residuals(fit_record& record, const engine_model& model, const pass_data& data,
                                           const sorted_observations& sorted, double* buffer,
                                           fit_method method) {
  const fit_inputs& in = record.inputs;
  fit_outputs& out = record.outputs;
  const int n = in.observation_count;
  const std::size_t un = static_cast<std::size_t>(n);
  pseudovalues(n, vec1<const double>(data.y, n), vec1<const double>(out.fitted.data(), n),
               vec1<const double>(data.prior_weights, n), vec1<const double>(out.robust_weights.data(), n),
               vec1<double>(out.pseudo_responses.data(), n));
  saved_tree scratch_tree = allocate_saved_tree(n, in.predictor_count);
  zeroed_array<double> scratch_diagonal(un, zeroed_array<double>::whole);
  pass_result result;
  result.fitted = buffer;
  result.tree = &scratch_tree;
  result.operator_diagonal = scratch_diagonal.data();
  large_vector<double> residuals(un);
  pass_in_order(model, data, sorted, out.pseudo_responses.data(), nullptr, method, result, residuals.data());
  double* r = residuals.data();
  const double* pseudo = out.pseudo_responses.data();
  for_blocks(un, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) r[i] = pseudo[i] - buffer[i];
  });
  return residuals;
}

// The weighted residual sum of squares of the residuals r (prior weights
// `prior`, in units of 4^w_exponent), the equivalent number of parameters
// and the residual standard deviation, from the statistics of the first
// pass; then the fitted values, the residuals, the residual standard
// deviation, the combined weights (in the prior weights' own units) and
// (robust) the pseudovalues back in the responses' units (fitted in units
// of 2^y_exponent).  Returns status_not_representable when a fitted value
// is not a finite double, otherwise fit_ok.
int residual_statistics(const fit_inputs& in, const double* prior, const large_vector<double>& r, int y_exponent,
                        int w_exponent, bool robust, fit_outputs& out) {
  const int n = in.observation_count;
  const std::size_t un = static_cast<std::size_t>(n);
  // The sum of squares in units of 2^e, e the exponent of the largest
  // weighted residual when that lies far from 1 (residuals of order 1 beside
  // a response of order 1e200 are of order 1e-200 in the fit's units, and
  // their squares would underflow); in units of 1 otherwise.
  double top = 0.0;
  for (std::size_t i = 0; i < un; ++i) top = std::max(top, prior[i] * r[i] * r[i]);
  int e = 0;
  if (!(top >= 0x1p-800 && top <= 0x1p800)) {
    double largest = 0.0;
    for (std::size_t i = 0; i < un; ++i) largest = std::max(largest, std::sqrt(prior[i]) * std::fabs(r[i]));
    if (largest > 0.0 && std::isfinite(largest) && !(largest >= 0x1p-400 && largest <= 0x1p400)) e = std::ilogb(largest);
  }
  double ss = 0.0;
  if (e == 0) {
    for (std::size_t i = 0; i < un; ++i) ss += prior[i] * r[i] * r[i];
  } else {
    for (std::size_t i = 0; i < un; ++i) {
      const double u = std::ldexp(r[i], -e);
      ss += prior[i] * u * u;
    }
  }
  out.equivalent_parameters = equivalent_parameters(out.operator_trace, out.first_delta, n);
  out.residual_sd = std::ldexp(std::sqrt(ss / out.first_delta), e + w_exponent);
  if (w_exponent != 0)
    for (double& w : out.robust_weights) w = std::ldexp(w, 2 * w_exponent);
  if (y_exponent != 0) {
    out.residual_sd = std::ldexp(out.residual_sd, y_exponent);
    for (std::size_t i = 0; i < un; ++i) {
      out.fitted[i] = to_response_units(out.fitted[i], y_exponent);
      out.residuals[i] = std::ldexp(out.residuals[i], y_exponent);
    }
    if (robust)
      for (double& v : out.pseudo_responses) v = std::ldexp(v, y_exponent);
  }
  // A fitted value beyond the largest double (or none at all) cannot be
  // returned as a number.
  return all_finite(out.fitted) ? fit_ok : status_not_representable;
}

}  // namespace

void rebuild_pass_maps(const fit_record& record, const engine_model& model, const pass_data& data, fit_method method,
                       operator_maps& maps) {
  const sorted_observations sorted = sort_observations(record, data, method);
  if (!sorted.active()) {
    rebuild_maps(model, data, method, maps);
    return;
  }
  const double* prior = sorted.unit_prior ? data.prior_weights : sorted.prior.data();
  rebuild_maps(model, {sorted.y.data(), sorted.x.data(), prior, prior}, method, maps);
  number_listed_observations(maps, sorted.order.data());
}

double equivalent_parameters(double operator_trace, double first_delta, int n) {
  return 2.0 * operator_trace + first_delta - n;
}

bool enough_observations(int n, int p, double span, int degree, int dropped_square_count, int normalize) {
  if (n < 1) return false;
  const int f = floor_to_int(static_cast<double>(n) * span);
  const int k = f < n ? f : n;
  if (k < local_term_count(p, degree, dropped_square_count)) return false;
  if (normalize != 0 && p >= 2) {
    const long long trim = static_cast<long long>(std::ceil(0.1 * n));
    if (n - 2 * trim - 1 <= 0) return false;
  }
  return true;
}

int local_term_count(int d, int degree, int dropped_square_count) {
  return polynomial_terms(d, degree) - (degree >= 2 ? dropped_square_count : 0);
}

int compare_doubles(const void* a, const void* b) {
  const double x = *static_cast<const double*>(a);
  const double y = *static_cast<const double*>(b);
  if (x < y) return -1;
  if (x == y) return 0;
  return 1;
}

namespace {

// The sort key of a value: its bits, with the sign bit flipped for a
// positive value and every bit flipped for a negative one, so that the keys
// as unsigned integers run in the order of the values.  Equal keys are equal
// bits: an array of numbers has one ascending order of its keys.
std::uint64_t sort_key(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t(1) << 63);
}

bool has_nan_in(const double* v, std::size_t n) {
  return std::any_of(v, v + n, [](double x) { return std::isnan(x); });
}

// The n values of column (no NaN among them) in the ascending order of
// their keys, by radix passes of eight bits from the lowest, into a or b;
// returns the one that holds them.  A pass whose digit is the same for every
// value is skipped.
const double* radix_sort(const double* column, std::size_t n, double* a, double* b) {
  constexpr int passes = 8;
  std::size_t count[passes][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = sort_key(column[i]);
    for (int d = 0; d < passes; ++d) ++count[d][(k >> (8 * d)) & 0xff];
  }
  const double* from = column;
  double* to = a;
  for (int d = 0; d < passes; ++d) {
    std::size_t* c = count[d];
    // Every value has the same digit: the pass would change nothing.
    if (c[(sort_key(column[0]) >> (8 * d)) & 0xff] == n) continue;
    std::size_t start = 0;
    for (int digit = 0; digit < 256; ++digit) {
      const std::size_t here = c[digit];
      c[digit] = start;
      start += here;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(sort_key(from[i]) >> (8 * d)) & 0xff]++] = from[i];
    from = to;
    to = to == a ? b : a;
  }
  if (from == column) {
    std::copy(column, column + n, a);
    return a;
  }
  return from;
}

// One sorted run of a merge: its values and their count.
struct sorted_run {
  const double* v;
  std::size_t n;
};

// Where the first `rank` values of the merged runs end in each run: split[j]
// values of run j, summing to rank, with no value before a split greater
// than any value after one.  The values before the splits are those whose
// keys lie below the rank-th smallest key, then as many of that key as rank
// still needs, taken from the runs in order (equal keys being equal bits,
// which run gives them changes nothing).
void rank_splits(const std::vector<sorted_run>& runs, std::size_t rank, std::size_t* split) {
  const auto below = [](const sorted_run& r, std::uint64_t key) {
    return static_cast<std::size_t>(
        std::lower_bound(r.v, r.v + r.n, key, [](double x, std::uint64_t k) { return sort_key(x) < k; }) - r.v);
  };
  const auto up_to = [](const sorted_run& r, std::uint64_t key) {
    return static_cast<std::size_t>(
        std::upper_bound(r.v, r.v + r.n, key, [](std::uint64_t k, double x) { return k < sort_key(x); }) - r.v);
  };
  // The smallest key with at least `rank` keys at or below it.
  std::uint64_t lo = 0, hi = ~std::uint64_t(0);
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::size_t at_most = 0;
    for (const sorted_run& r : runs) at_most += up_to(r, mid);
    if (at_most >= rank)
      hi = mid;
    else
      lo = mid + 1;
  }
  std::size_t taken = 0;
  for (std::size_t j = 0; j < runs.size(); ++j) {
    split[j] = below(runs[j], lo);
    taken += split[j];
  }
  for (std::size_t j = 0; j < runs.size() && taken < rank; ++j) {
    const std::size_t more = std::min(rank - taken, up_to(runs[j], lo) - split[j]);
    split[j] += more;
    taken += more;
  }
}

// Merges the parts [from[j], to[j]) of the sorted runs into out, in the
// ascending order of their keys.
void merge_runs(const std::vector<sorted_run>& runs, const std::size_t* from, const std::size_t* to, double* out) {
  // A heap of the runs' next keys, the smallest on top.
  std::vector<std::pair<std::uint64_t, std::size_t>> heads;
  std::vector<std::size_t> next(from, from + runs.size());
  for (std::size_t j = 0; j < runs.size(); ++j)
    if (next[j] < to[j]) heads.push_back({sort_key(runs[j].v[next[j]]), j});
  const auto later = [](const std::pair<std::uint64_t, std::size_t>& x, const std::pair<std::uint64_t, std::size_t>& y) {
    return x > y;
  };
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    const std::size_t j = heads.back().second;
    *out++ = runs[j].v[next[j]++];
    if (next[j] < to[j]) {
      heads.back().first = sort_key(runs[j].v[next[j]]);
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
}

}  // namespace

namespace {

// (value, observation) in the order of sort_order: by value, then by
// observation.
bool sorts_before(double a, int i, double b, int j) { return a < b || (a == b && i < j); }

// The bucket of v among `buckets` of equal width from lo, per_half being
// buckets over half the width of the range (so that the width is finite
// whatever the values): never decreasing in v.
std::size_t bucket_of(double v, double lo, double per_half, std::size_t buckets) {
  const double at = (0.5 * v - 0.5 * lo) * per_half;
  if (!(at > 0.0)) return 0;
  return at >= static_cast<double>(buckets - 1) ? buckets - 1 : static_cast<std::size_t>(at);
}

// buckets over half the range lo..hi, or 0 (one bucket) where that is not
// a finite number.
double buckets_per_half(double lo, double hi, std::size_t buckets) {
  const double half = 0.5 * hi - 0.5 * lo;
  const double per_half = half > 0.0 ? static_cast<double>(buckets) / half : 0.0;
  return std::isfinite(per_half) ? per_half : 0.0;
}

// Sorts (value[s], order[s]), s = 0..len-1, in place by insertion.
void insertion_sort(double* value, int* order, std::size_t len) {
  for (std::size_t s = 1; s < len; ++s) {
    const double v = value[s];
    const int i = order[s];
    std::size_t hole = s;
    while (hole > 0 && sorts_before(v, i, value[hole - 1], order[hole - 1])) {
      value[hole] = value[hole - 1];
      order[hole] = order[hole - 1];
      --hole;
    }
    value[hole] = v;
    order[hole] = i;
  }
}

// Sorts (value[s], order[s]), s = 0..len-1, in place: into buckets of equal
// width over the range's values (through the scratch), each of a few then
// sorted by insertion; a range whose values crowd into one bucket (no
// spread to use) by comparisons.
void sort_range(double* value, int* order, std::size_t len, std::vector<std::pair<double, int>>& scratch,
                std::vector<std::size_t>& start) {
  if (len <= 16) {
    insertion_sort(value, order, len);
    return;
  }
  double lo = value[0], hi = value[0];
  for (std::size_t s = 1; s < len; ++s) {
    lo = std::min(lo, value[s]);
    hi = std::max(hi, value[s]);
  }
  const std::size_t buckets = len / 2;
  const double per_half = buckets_per_half(lo, hi, buckets);
  start.assign(buckets + 1, 0);
  for (std::size_t s = 0; s < len; ++s) ++start[bucket_of(value[s], lo, per_half, buckets) + 1];
  std::size_t largest = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    largest = std::max(largest, start[b + 1]);
    start[b + 1] += start[b];
  }
  scratch.resize(len);
  if (largest > len / 2) {
    for (std::size_t s = 0; s < len; ++s) scratch[s] = {value[s], order[s]};
    std::sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len),
              [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                return sorts_before(a.first, a.second, b.first, b.second);
              });
    for (std::size_t s = 0; s < len; ++s) {
      value[s] = scratch[s].first;
      order[s] = scratch[s].second;
    }
    return;
  }
  for (std::size_t s = 0; s < len; ++s) scratch[start[bucket_of(value[s], lo, per_half, buckets)]++] = {value[s], order[s]};
  for (std::size_t s = 0; s < len; ++s) {
    value[s] = scratch[s].first;
    order[s] = scratch[s].second;
  }
  // start[b] now ends bucket b.
  std::size_t begin = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    insertion_sort(value + begin, order + begin, start[b] - begin);
    begin = start[b];
  }
}

}  // namespace

void sort_order(const double* column, std::size_t n, int* order, double* sorted) {
  if (n == 0) return;
  // The observations dealt into coarse buckets of about a thousand (in
  // observation order within each), straight into the outputs; then each
  // bucket sorted on its own, within the cache.  Both steps go by blocks on
  // the call's threads: each block of observations counts its bucket sizes
  // and deals its own into its places, the blocks in observation order;
  // each block of buckets is sorted by one thread.
  const int blocks = block_count(n);
  const std::size_t ub = static_cast<std::size_t>(blocks);
  std::vector<double> block_lo(ub), block_hi(ub);
  for_blocks(n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    double lo = column[begin], hi = column[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
      lo = std::min(lo, column[i]);
      hi = std::max(hi, column[i]);
    }
    block_lo[static_cast<std::size_t>(block)] = lo;
    block_hi[static_cast<std::size_t>(block)] = hi;
  });
  const double lo = *std::min_element(block_lo.begin(), block_lo.end());
  const double hi = *std::max_element(block_hi.begin(), block_hi.end());
  const std::size_t buckets = std::max<std::size_t>(1, std::min<std::size_t>(n / 1024, 4096));
  const double per_half = buckets_per_half(lo, hi, buckets);
  // counts[b * buckets + c]: block b's observations in bucket c, then
  // where they go.
  std::vector<std::size_t> counts(ub * buckets, 0);
  for_blocks(n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    std::size_t* count = counts.data() + static_cast<std::size_t>(block) * buckets;
    for (std::size_t i = begin; i < end; ++i) ++count[bucket_of(column[i], lo, per_half, buckets)];
  });
  std::vector<std::size_t> start(buckets + 1, 0);
  std::size_t at = 0;
  for (std::size_t c = 0; c < buckets; ++c) {
    start[c] = at;
    for (std::size_t b = 0; b < ub; ++b) {
      const std::size_t here = counts[b * buckets + c];
      counts[b * buckets + c] = at;
      at += here;
    }
  }
  start[buckets] = at;
  for_blocks(n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    std::size_t* next = counts.data() + static_cast<std::size_t>(block) * buckets;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t s = next[bucket_of(column[i], lo, per_half, buckets)]++;
      sorted[s] = column[i];
      order[s] = static_cast<int>(i);
    }
  });
  for_blocks(buckets, std::min<int>(blocks, static_cast<int>(buckets)),
             [&](int, std::size_t first, std::size_t last) {
               std::vector<std::pair<double, int>> scratch;
               std::vector<std::size_t> fine;
               for (std::size_t c = first; c < last; ++c)
                 sort_range(sorted + start[c], order + start[c], start[c + 1] - start[c], scratch, fine);
             });
}

const double* sort_ascending(const double* column, std::size_t n, double* a, double* b, int blocks) {
  // Each block holds at least a column's worth for the radix passes.
  const std::size_t most = n / radix_sort_length;
  if (blocks < 1 || most < 2) blocks = 1;
  if (static_cast<std::size_t>(blocks) > most && most >= 2) blocks = static_cast<int>(most);
  if (blocks == 1) {
    const bool has_nan = has_nan_in(column, n);
    if (!has_nan && n >= radix_sort_length) return radix_sort(column, n, a, b);
    std::copy(column, column + n, a);
    if (has_nan)
      std::qsort(a, n, sizeof(double), compare_doubles);
    else
      std::sort(a, a + n);
    return a;
  }
  // On several blocks: each block's values sorted by radix passes into its
  // part of b; then each block of the result merged from the parts of the
  // sorted blocks that fall into it, into a.  Two sections in all, whatever
  // the length: the threads wait for each other twice.
  const std::size_t ub = static_cast<std::size_t>(blocks);
  std::vector<sorted_run> runs(ub);
  std::vector<char> nan_in(ub, 0);
  for_blocks(n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    const std::size_t k = static_cast<std::size_t>(block);
    runs[k] = {b + begin, end - begin};
    if (has_nan_in(column + begin, end - begin)) {
      nan_in[k] = 1;
      return;
    }
    const double* sorted = radix_sort(column + begin, end - begin, a + begin, b + begin);
    if (sorted != b + begin) std::copy(sorted, sorted + (end - begin), b + begin);
  });
  if (std::any_of(nan_in.begin(), nan_in.end(), [](char c) { return c != 0; }))
    return sort_ascending(column, n, a, b, 1);
  // Each block of the result finds where it starts and ends in every run
  // and merges those parts.
  for_blocks(n, blocks, [&](int, std::size_t begin, std::size_t end) {
    std::vector<std::size_t> first(ub), last(ub);
    rank_splits(runs, begin, first.data());
    rank_splits(runs, end, last.data());
    merge_runs(runs, first.data(), last.data(), a + begin);
  });
  return a;
}

int choose_method_key(const char* surface, const char* statistics, const char* trace_mode, fit_method& method) {
  if (same(surface, "interpolate")) {
    if (same(statistics, "none")) {
      method = fit_method::interpolate_none;
    } else if (same(statistics, "exact")) {
      method = fit_method::interpolate_exact;
    } else if (same(statistics, "approximate") && same(trace_mode, "approximate")) {
      method = fit_method::interpolate_2approx;
    } else if (same(statistics, "approximate") && same(trace_mode, "exact")) {
      method = fit_method::interpolate_1approx;
    } else {
      return 1;
    }
    return 0;
  }
  if (same(surface, "direct")) {
    if (same(statistics, "none")) {
      method = fit_method::direct_none;
    } else if (same(statistics, "exact")) {
      method = fit_method::direct_exact;
    } else if (same(statistics, "approximate")) {
      method = fit_method::direct_approximate;
    } else {
      return 1;
    }
    return 0;
  }
  return 1;
}

int fit_model(fit_record& record) {
  const int p = record.inputs.predictor_count;
  if (p < 0 || p > max_predictors) return status_bad_predictor_count;
  if (p == 0) {
    // No predictor: nothing to smooth over.  The outputs a refused fit sets.
    record.outputs.operator_trace = record.outputs.first_delta = record.outputs.second_delta = 0.0;
    for (double& w : record.outputs.robust_weights) w = 1.0;
    return status_all_parametric;
  }
  if (!options_valid(record)) return status_bad_option;
  if (!record_has_enough_observations(record)) return status_too_few_observations;
  if (!record.inputs.checked && !data_valid(record)) return status_not_finite;

  // Step 1: robustness passes.
  const int passes = same(record.model.family, "gaussian") ? 0 : record.control.iterations;
  // Step 2: the trace mode.
  if (same(record.control.trace_mode, "wait.to.decide")) {
    if (same(record.control.surface, "interpolate"))
      record.control.trace_mode = record.inputs.observation_count < 500 ? "exact" : "approximate";
    else
      record.control.trace_mode = "exact";
  }
  // Step 3: the fit, with the record's thread settings.
  const call_scope settings(record.control.threads, record.control.independent_fits != 0);
  return fit_driver(record, passes);
}

int fit_driver(fit_record& record, int robustness_passes) {
  const fit_inputs& in = record.inputs;
  const model_options& mo = record.model;
  const control_options& co = record.control;
  fit_outputs& out = record.outputs;
  const int n = in.observation_count;
  const int p = in.predictor_count;
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t up = static_cast<std::size_t>(p);

  // Step 1: working storage (released on every return by its owners).  The
  // scaled predictors are written straight into their ordered places (steps
  // 3 and 4 need nothing from the scaling), so there is one copy of them, not
  // two.  The n-double buffer exists only while the scaling sorts and for the
  // pseudovalue fit.  Large working arrays are mapped from the system
  // (zeroed_array), not taken from the C library's heap, which would keep
  // them after the call.
  out.operator_trace = out.first_delta = out.second_delta = 0.0;
  const bool scaling = mo.normalize != 0 && p >= 2;
  zeroed_array<double> ordered(scaling ? un * up : 0, zeroed_array<double>::whole);
  zeroed_array<double> buffer(scaling || robustness_passes > 0 ? un : 0, zeroed_array<double>::whole);
  double* weights = out.robust_weights.data();
  for_blocks(un, [&](std::size_t begin, std::size_t end) { std::fill(weights + begin, weights + end, 1.0); });
  const predictor_ordering ordering = order_predictors(mo, p);
  // place[j]: the position of predictor j in the order.
  std::vector<std::size_t> place(up);
  for (std::size_t k = 0; k < up; ++k) place[static_cast<std::size_t>(ordering.order[k])] = k;

  // Step 2: scaling by a trimmed standard deviation, the scaled columns
  // written in their ordered places; steps 3 and 4: nonparametric predictors
  // first, in order, parametric ones at the back in reverse order.
  const double* x = ordered.data();
  if (scaling) {
    const int scaled = scale_predictors(in, place, ordered.data(), buffer.data(), out.predictor_scales);
    if (scaled != fit_ok) return scaled;
    if (robustness_passes == 0) buffer.clear();
  } else {
    x = place_unscaled_predictors(in, place, ordered, out.predictor_scales);
  }
  const int dropped_square_count = ordering.dropped_square_count;

  // Responses of extreme magnitude are fitted in units of a power of two:
  // every pass, the pseudovalues and the residual scale work in those units,
  // and the results go back to the responses' units at the end.  The saved
  // tree keeps the vertex values in the fit's units; prediction finds the
  // same exponent from the responses.
  const int y_exponent = response_exponent(in.response.data(), un);
  zeroed_array<double> scaled_response(y_exponent != 0 ? un : 0, zeroed_array<double>::whole);
  for (std::size_t i = 0; i < scaled_response.size(); ++i) scaled_response[i] = std::ldexp(in.response[i], -y_exponent);
  const double* response = y_exponent != 0 ? scaled_response.data() : in.response.data();
  // Prior weights far from 1 are fitted in units of a power of four (the
  // largest in [1, 4)), with the same fit; the residual scale and the
  // combined weights go back to the weights' units at the end.
  const int w_exponent = weight_exponent(in.prior_weights.data(), un);
  zeroed_array<double> scaled_prior(w_exponent != 0 ? un : 0, zeroed_array<double>::whole);
  for (std::size_t i = 0; i < scaled_prior.size(); ++i)
    scaled_prior[i] = std::ldexp(in.prior_weights[i], -2 * w_exponent);
  const double* prior = w_exponent != 0 ? scaled_prior.data() : in.prior_weights.data();

  // Step 5: validation.
  if (mo.degree == 1 && dropped_square_count != 0) return status_degree_one_dropped_square;
  if (p == 1 && dropped_square_count != 0) return status_single_predictor_dropped_square;
  if (ordering.parametric_sum == p) return status_all_parametric;

  // The methods of the first pass and of the robustness passes, which
  // compute no statistics.
  fit_method first_method = fit_method::interpolate_none, robust_method = fit_method::interpolate_none;
  if (choose_method_key(co.surface, co.statistics, co.trace_mode, first_method) != 0 ||
      choose_method_key(co.surface, "none", co.trace_mode, robust_method) != 0)
    return status_bad_option;
  out.method_key = method_key(first_method);
  const engine_model model = engine_model_of(record, ordering);

  // Step 6: one pass per robustness iteration.
  const pass_data data = {response, x, prior, nullptr};
  const sorted_observations sorted = sort_observations(record, data, first_method);
  fit_passes(record, model, data, sorted, first_method, robust_method, robustness_passes);

  // Step 7: the pseudovalue fit of a robust fit, on scratch arrays.
  large_vector<double> pseudo_residuals;
  if (robustness_passes > 0)
    pseudo_residuals = pseudovalue_residuals(record, model, data, sorted, buffer.data(), robust_method);

  // Steps 8 to 10: the residual statistics (of the pseudovalue fit for a
  // robust fit), the outputs in the responses' units.
  const int status = residual_statistics(in, prior, robustness_passes > 0 ? pseudo_residuals : out.residuals,
                                         y_exponent, w_exponent, robustness_passes > 0, out);
  if (status != fit_ok) return status;
  // Step 11: the working storage goes with its vectors.
  return fit_ok;
}

}  // namespace quarvel
