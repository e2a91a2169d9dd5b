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

bool all_finite(fit_context& ctx, const large_vector<double>& v) {
  const double* x = v.data();
  return all_blocks(ctx, v.size(), [&](std::size_t begin, std::size_t end) {
    return std::all_of(x + begin, x + end, [](double e) { return std::isfinite(e); });
  });
}

// The options a fit can run with: numbers within the ranges the engine
// supports (the options named by words are typed: any value is one).
bool options_valid(const fit_record& r) {
  const model_options& mo = r.model;
  const control_options& co = r.control;
  const int p = r.inputs.predictor_count;
  if (!span_valid(mo.span) || !degree_valid(mo.degree) || !cell_valid(co.cell)) return false;
  if (co.iterations < 0) return false;
  const kernel_entry* kernel = find_kernel(static_cast<int>(co.kernel));
  if (kernel == nullptr) return false;
  if (!kernel->approximate_statistics && co.statistics == statistics_kind::approximate) return false;
  if (!threads_valid(co.threads) || !flag_valid(co.independent_fits)) return false;
  int dropped = 0;
  for (int j = 0; j < p; ++j) {
    if (!flag_valid(mo.parametric[j]) || !flag_valid(mo.square_dropped[j])) return false;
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
// negative; the observations scanned in blocks on the threads of ctx's call.
bool data_valid(fit_context& ctx, const fit_record& r) {
  const fit_inputs& in = r.inputs;
  const std::size_t un = in.response.size();
  const std::size_t up = static_cast<std::size_t>(in.predictor_count);
  return all_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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

double trimmed_scale(fit_context& ctx, const double* column, std::size_t n, double* a, double* b, int blocks, const double** sorted_out) {
  const int count = static_cast<int>(n);
  const int trim = static_cast<int>(std::ceil(0.1 * count));
  const double* sorted = sort_ascending(ctx, column, n, a, b, blocks);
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

std::vector<double> predictor_scales_of(fit_context& ctx, const fit_inputs& in, int normalize) {
  const std::size_t un = static_cast<std::size_t>(in.observation_count);
  const std::size_t up = static_cast<std::size_t>(in.predictor_count);
  if (normalize == 0 || up < 2) return std::vector<double>(up, predictor_unit(in));
  std::vector<double> scales(up);
  zeroed_array<double> a(un, zeroed_array<double>::whole), b(un, zeroed_array<double>::whole);
  for (std::size_t j = 0; j < up; ++j) scales[j] = trimmed_scale(ctx, in.predictors.data() + j * un, un, a.data(), b.data());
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
int scale_predictors(fit_context& ctx, const fit_inputs& in, const std::vector<std::size_t>& place, double* ordered, double* buffer,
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
  const int threads_per_column = block_count(ctx, un);
  const int blocks = threads_per_column >= 2 * p ? threads_per_column : 1;
  const int workers = blocks > 1 ? 1 : worker_count(ctx, p, static_cast<double>(n) * p);
  std::vector<zeroed_array<double>> spare(workers > 1 ? up - 1 : 0);
  for (zeroed_array<double>& b : spare) b = zeroed_array<double>(un, zeroed_array<double>::whole);
  std::vector<double> scales(up, 0.0);
  // overflows[j]: a value of predictor j over its scale is not a double.
  std::vector<char> overflows(up, 0);
  int status = fit_ok;
  run_items(ctx, 
      p, workers,
      [&](int item, int, fit_context& item_ctx) {
        const std::size_t j = static_cast<std::size_t>(item);
        const double* column = in.predictors.data() + j * un;
        double* target = ordered + place[j] * un;
        double* own = j == 0 || spare.empty() ? buffer : spare[j - 1].data();
        // The sorted values, in the buffer or in the predictor's ordered
        // column (written with the scaled values only after the sums).
        const double* sorted = nullptr;
        const double scale = trimmed_scale(item_ctx, column, un, own, target, blocks, &sorted);
        scales[j] = scale;
        // A zero (or overflowing) spread leaves no usable coordinates.
        if (!(scale > 0) || !std::isfinite(scale)) return;
        if (!std::isfinite(std::max(std::fabs(sorted[0]), std::fabs(sorted[un - 1])) / scale)) {
          overflows[j] = 1;
          return;
        }
        for_blocks(item_ctx, un, blocks, [&](int, std::size_t begin, std::size_t end) {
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
const double* place_unscaled_predictors(fit_context& ctx, const fit_inputs& in, const std::vector<std::size_t>& place,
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
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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
sorted_observations sort_observations(fit_context& ctx, const fit_record& record, const pass_data& data, fit_method method) {
  sorted_observations sorted;
  const int n = record.inputs.observation_count;
  if (record.inputs.predictor_count != 1 || record.control.independent_fits == 0 || n < 1 ||
      method == fit_method::interpolate_exact || method == fit_method::direct_exact)
    return sorted;
  const std::size_t un = static_cast<std::size_t>(n);
  sorted.order = zeroed_array<int>(un, zeroed_array<int>::whole);
  sorted.x = zeroed_array<double>(un, zeroed_array<double>::whole);
  sort_order(ctx, data.x, un, sorted.order.data(), sorted.x.data());
  sorted.y = zeroed_array<double>(un, zeroed_array<double>::whole);
  const double* prior = data.prior_weights;
  sorted.unit_prior = std::all_of(prior, prior + un, [](double w) { return w == 1.0; });
  if (!sorted.unit_prior) sorted.prior = zeroed_array<double>(un, zeroed_array<double>::whole);
  const int* order = sorted.order.data();
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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
void pass_in_order(fit_context& ctx, const engine_model& model, const pass_data& data, const sorted_observations& sorted,
                   const double* y, const double* combined, fit_method method, pass_result& result, double* scratch) {
  if (!sorted.active()) {
    raw_fit(ctx, model, {y != nullptr ? y : data.y, data.x, data.prior_weights,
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
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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
    for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
      for (std::size_t s = begin; s < end; ++s) position[static_cast<std::size_t>(order[s])] = static_cast<int>(s);
    });
  double* const fitted = result.fitted;
  double* const operator_diagonal = result.operator_diagonal;
  result.fitted = scratch;
  result.operator_diagonal = own_diagonal.data();
  result.diagonal_sum_order = diagonal ? position.data() : nullptr;
  raw_fit(ctx, model, {y != nullptr ? own_y.data() : sorted.y.data(), sorted.x.data(), prior,
                  combined != nullptr ? own_weights.data() : prior},
          method, result);
  result.fitted = fitted;
  result.operator_diagonal = operator_diagonal;
  result.diagonal_sum_order = nullptr;
  if (result.maps != nullptr) number_listed_observations(*result.maps, order);
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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
void fit_passes(fit_context& ctx, fit_record& record, const engine_model& model, const pass_data& data,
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
  if (record.control.keep_maps != 0 && record.control.surface == surface_kind::interpolate)
    maps = std::make_shared<operator_maps>();
  out.operators.reset();
  for (int pass = 0; pass <= robustness_passes; ++pass) {
    for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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
    pass_in_order(ctx, model, data, sorted, nullptr, pass == 0 ? nullptr : out.robust_weights.data(),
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
    for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) residuals[i] = data.y[i] - fitted[i];
    });
    if (pass < robustness_passes)
      robustness_weights(ctx, vec1<const double>(out.residuals.data(), n), n, vec1<double>(out.robust_weights.data(), n));
  }
}

// The pseudovalue fit of a robust fit: the pseudovalues of the responses
// data.y (into the record's pseudo_responses, from its fitted values and
// robustness weights) fitted over data.x with the
// prior weights data.prior_weights alone by `method`, with a tree and a
// diagonal of its own and its fitted values in buffer (n).  Returns the
// residuals of that fit.
large_vector<double> pseudovalue_residuals(fit_context& ctx, fit_record& record, const engine_model& model, const pass_data& data,
                                           const sorted_observations& sorted, double* buffer,
                                           fit_method method) {
  const fit_inputs& in = record.inputs;
  fit_outputs& out = record.outputs;
  const int n = in.observation_count;
  const std::size_t un = static_cast<std::size_t>(n);
  pseudovalues(ctx, n, vec1<const double>(data.y, n), vec1<const double>(out.fitted.data(), n),
               vec1<const double>(data.prior_weights, n), vec1<const double>(out.robust_weights.data(), n),
               vec1<double>(out.pseudo_responses.data(), n));
  saved_tree scratch_tree = allocate_saved_tree(n, in.predictor_count);
  zeroed_array<double> scratch_diagonal(un, zeroed_array<double>::whole);
  pass_result result;
  result.fitted = buffer;
  result.tree = &scratch_tree;
  result.operator_diagonal = scratch_diagonal.data();
  large_vector<double> residuals(un);
  pass_in_order(ctx, model, data, sorted, out.pseudo_responses.data(), nullptr, method, result, residuals.data());
  double* r = residuals.data();
  const double* pseudo = out.pseudo_responses.data();
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) {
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
int residual_statistics(fit_context& ctx, const fit_inputs& in, const double* prior, const large_vector<double>& r, int y_exponent,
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
  return all_finite(ctx, out.fitted) ? fit_ok : status_not_representable;
}

}  // namespace

void rebuild_pass_maps(fit_context& ctx, const fit_record& record, const engine_model& model, const pass_data& data, fit_method method,
                       operator_maps& maps) {
  const sorted_observations sorted = sort_observations(ctx, record, data, method);
  if (!sorted.active()) {
    rebuild_maps(ctx, model, data, method, maps);
    return;
  }
  const double* prior = sorted.unit_prior ? data.prior_weights : sorted.prior.data();
  rebuild_maps(ctx, model, {sorted.y.data(), sorted.x.data(), prior, prior}, method, maps);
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

namespace {

// The methods of the passes: a row's surface and statistics, and its trace
// mode unless any does.
struct method_row {
  surface_kind surface;
  statistics_kind statistics;
  bool any_trace;
  trace_kind trace_mode;
  fit_method method;
};

constexpr method_row method_table[] = {
    {surface_kind::interpolate, statistics_kind::none, true, trace_kind::wait_to_decide, fit_method::interpolate_none},
    {surface_kind::interpolate, statistics_kind::exact, true, trace_kind::wait_to_decide,
     fit_method::interpolate_exact},
    {surface_kind::interpolate, statistics_kind::approximate, false, trace_kind::approximate,
     fit_method::interpolate_2approx},
    {surface_kind::interpolate, statistics_kind::approximate, false, trace_kind::exact,
     fit_method::interpolate_1approx},
    {surface_kind::direct, statistics_kind::none, true, trace_kind::wait_to_decide, fit_method::direct_none},
    {surface_kind::direct, statistics_kind::exact, true, trace_kind::wait_to_decide, fit_method::direct_exact},
    {surface_kind::direct, statistics_kind::approximate, true, trace_kind::wait_to_decide,
     fit_method::direct_approximate},
};

}  // namespace

int choose_method_key(surface_kind surface, statistics_kind statistics, trace_kind trace_mode, fit_method& method) {
  for (const method_row& row : method_table)
    if (row.surface == surface && row.statistics == statistics && (row.any_trace || row.trace_mode == trace_mode)) {
      method = row.method;
      return 0;
    }
  return 1;
}

int fit_model(fit_context& ctx, fit_record& record) {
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
  if (!record.inputs.checked && !data_valid(ctx, record)) return status_not_finite;

  // Step 1: robustness passes.
  const int passes = record.model.family == family_kind::gaussian ? 0 : record.control.iterations;
  // Step 2: the trace mode.
  if (record.control.trace_mode == trace_kind::wait_to_decide) {
    if (record.control.surface == surface_kind::interpolate)
      record.control.trace_mode = record.inputs.observation_count < 500 ? trace_kind::exact : trace_kind::approximate;
    else
      record.control.trace_mode = trace_kind::exact;
  }
  // Step 3: the fit.
  return fit_driver(ctx, record, passes);
}

int fit_driver(fit_context& ctx, fit_record& record, int robustness_passes) {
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
  for_blocks(ctx, un, [&](std::size_t begin, std::size_t end) { std::fill(weights + begin, weights + end, 1.0); });
  const predictor_ordering ordering = order_predictors(mo, p);
  // place[j]: the position of predictor j in the order.
  std::vector<std::size_t> place(up);
  for (std::size_t k = 0; k < up; ++k) place[static_cast<std::size_t>(ordering.order[k])] = k;

  // Step 2: scaling by a trimmed standard deviation, the scaled columns
  // written in their ordered places; steps 3 and 4: nonparametric predictors
  // first, in order, parametric ones at the back in reverse order.
  const double* x = ordered.data();
  if (scaling) {
    const int scaled = scale_predictors(ctx, in, place, ordered.data(), buffer.data(), out.predictor_scales);
    if (scaled != fit_ok) return scaled;
    if (robustness_passes == 0) buffer.clear();
  } else {
    x = place_unscaled_predictors(ctx, in, place, ordered, out.predictor_scales);
  }
  const int dropped_square_count = ordering.dropped_square_count;

  // Responses of extreme magnitude are fitted in units of a power of two:
  // every pass, the pseudovalues and the residual scale work in those units,
  // and the results go back to the responses' units at the end.  The saved
  // tree keeps the vertex values in the fit's units; prediction finds the
  // same exponent from the responses.
  const int y_exponent = response_exponent(ctx, in.response.data(), un);
  zeroed_array<double> scaled_response(y_exponent != 0 ? un : 0, zeroed_array<double>::whole);
  for (std::size_t i = 0; i < scaled_response.size(); ++i) scaled_response[i] = std::ldexp(in.response[i], -y_exponent);
  const double* response = y_exponent != 0 ? scaled_response.data() : in.response.data();
  // Prior weights far from 1 are fitted in units of a power of four (the
  // largest in [1, 4)), with the same fit; the residual scale and the
  // combined weights go back to the weights' units at the end.
  const int w_exponent = weight_exponent(ctx, in.prior_weights.data(), un);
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
      choose_method_key(co.surface, statistics_kind::none, co.trace_mode, robust_method) != 0)
    return status_bad_option;
  out.method_key = method_key(first_method);
  const engine_model model = engine_model_of(record, ordering);

  // Step 6: one pass per robustness iteration.
  const pass_data data = {response, x, prior, nullptr};
  const sorted_observations sorted = sort_observations(ctx, record, data, first_method);
  fit_passes(ctx, record, model, data, sorted, first_method, robust_method, robustness_passes);

  // Step 7: the pseudovalue fit of a robust fit, on scratch arrays.
  large_vector<double> pseudo_residuals;
  if (robustness_passes > 0)
    pseudo_residuals = pseudovalue_residuals(ctx, record, model, data, sorted, buffer.data(), robust_method);

  // Steps 8 to 10: the residual statistics (of the pseudovalue fit for a
  // robust fit), the outputs in the responses' units.
  const int status = residual_statistics(ctx, in, prior, robustness_passes > 0 ? pseudo_residuals : out.residuals,
                                         y_exponent, w_exponent, robustness_passes > 0, out);
  if (status != fit_ok) return status;
  // Step 11: the working storage goes with its vectors.
  return fit_ok;
}

}  // namespace quarvel
