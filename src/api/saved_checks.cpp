#include "api/saved_checks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/saved_tree.h"
#include "front/parts_tree.h"
#include "front/fit_driver.h"
#include "front/pass_model.h"
#include "front/raw_fit.h"
#include "front/saved_fit.h"
#include "localfit/statistics.h"
#include "front/saved_maps.h"
#include "localfit/operator_products.h"

namespace quarvel::api {

namespace {

// What is wrong with a field: empty when it holds a value a fit gives it.
using verdict = std::string;

verdict because(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

verdict because(const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal as a computation gives it again: the same bits, or NaN both (a NaN's
// payload depends on the platform, not on the fit).
bool same_value(double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Relative slack of the relations between sums that a fit and the checks
// form in different orders or units: the rounding of sums over n terms,
// with n far below 1e9 for the statistics that need an n x n operator.
constexpr double slack = 1e-6;

bool interpolated(const quarvel_model& m) { return std::strcmp(m.options.surface, "interpolate") == 0; }
bool exact_statistics(const quarvel_model& m) { return std::strcmp(m.options.statistics, "exact") == 0; }

const char* bound_name(std::size_t k, std::size_t p) { return k < p ? "lower" : "upper"; }

// Every entry of a per-observation array finite.
verdict finite_per_observation(const large_vector<double>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return because("of observation %zu is %s", i, show(v[i]).c_str());
  return {};
}

// The scales are those of the saved data (a fit refuses data whose trimmed
// spread is 0 or whose normalized values exceed the largest double).
verdict predictor_scales(fit_context& ctx, const quarvel_model& m) {
  const fit_record& r = m.record;
  if (!m.holds_data) {
    // Without the data: a divisor a fit can have.
    for (std::size_t j = 0; j < r.outputs.predictor_scales.size(); ++j)
      if (!(r.outputs.predictor_scales[j] > 0 && std::isfinite(r.outputs.predictor_scales[j])))
        return because("of predictor %zu is %s, which no fit divides by", j,
                       show(r.outputs.predictor_scales[j]).c_str());
    return {};
  }
  const std::size_t un = static_cast<std::size_t>(r.inputs.observation_count);
  const std::vector<double> want = predictor_scales_of(ctx, r.inputs, m.options.normalize);
  for (std::size_t j = 0; j < want.size(); ++j) {
    if (!(want[j] > 0 && std::isfinite(want[j])))
      return because("of predictor %zu cannot be: its saved values have a trimmed standard deviation of %s, which a "
                     "fit refuses", j, show(want[j]).c_str());
    if (!same_bits(r.outputs.predictor_scales[j], want[j]))
      return because("of predictor %zu is %s, not %s, the one a fit gives its saved values", j,
                     show(r.outputs.predictor_scales[j]).c_str(), show(want[j]).c_str());
    const double* column = r.inputs.predictors.data() + j * un;
    double largest = 0.0;
    for (std::size_t i = 0; i < un; ++i) largest = std::max(largest, std::fabs(column[i]));
    if (!std::isfinite(largest / want[j]))
      return because("of predictor %zu, %s, leaves a scaled value beyond the largest double, which a fit refuses", j,
                     show(want[j]).c_str());
  }
  return {};
}

// Without the data: every cut lies strictly inside the cell it cuts (the
// cells the replay of the cuts gives), as every cut of a fit does, and the
// box holds the range of the data in the units of the scales.
verdict cuts_inside_cells(fit_context& ctx, const quarvel_model& m) {
  const saved_tree& t = m.record.tree;
  const int cut = first_cut_outside_its_cell(ctx, t);
  if (cut > 0)
    return because("cuts cell %d at %s along position %d, which is not inside the cell", cut,
                   show(t.cut_values[static_cast<std::size_t>(cut - 1)]).c_str(),
                   t.cut_dimensions[static_cast<std::size_t>(cut - 1)]);
  return {};
}

// The tree's box, cells and cuts are those the saved data's cuts make.
verdict tree_cells(fit_context& ctx, const quarvel_model& m) {
  if (!interpolated(m)) return {};
  if (!m.holds_data) return cuts_inside_cells(ctx, m);
  const saved_tree& t = m.record.tree;
  const saved_tree want = tree_cells_of(ctx, m.record);
  const std::size_t p = static_cast<std::size_t>(m.record.inputs.predictor_count);
  if (t.tree_sizes[3] != want.tree_sizes[3] || t.tree_sizes[4] != want.tree_sizes[4])
    return because("has %d cells and %d vertices, not the %d and %d that the saved data's cuts make", t.tree_sizes[3],
                   t.tree_sizes[4], want.tree_sizes[3], want.tree_sizes[4]);
  for (std::size_t k = 0; k < 2 * p; ++k)
    if (!same_bits(t.bounding_box[k], want.bounding_box[k]))
      return because("has the %s bound %s at position %zu of its box, not %s, the saved data's", bound_name(k, p),
                     show(t.bounding_box[k]).c_str(), k % p + 1, show(want.bounding_box[k]).c_str());
  for (std::size_t c = 0; c < static_cast<std::size_t>(want.tree_sizes[3]); ++c)
    if (t.cut_dimensions[c] != want.cut_dimensions[c] || !same_bits(t.cut_values[c], want.cut_values[c]))
      return because("cuts cell %zu at %s along position %d, not at %s along %d as the saved data do", c + 1,
                     show(t.cut_values[c]).c_str(), t.cut_dimensions[c], show(want.cut_values[c]).c_str(),
                     want.cut_dimensions[c]);
  return {};
}

// A fit's vertex values and slopes are numbers.
verdict vertex_values(fit_context&, const quarvel_model& m) {
  if (!interpolated(m)) return {};
  const saved_tree& t = m.record.tree;
  const std::size_t per_vertex = static_cast<std::size_t>(t.tree_sizes[0]) + 1;
  const std::size_t count = per_vertex * static_cast<std::size_t>(t.tree_sizes[4]);
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(t.vertex_values[i]))
      return because("%zu has the %s %s", i / per_vertex + 1, i % per_vertex == 0 ? "value" : "slope",
                     show(t.vertex_values[i]).c_str());
  return {};
}

// Fitted values are finite (a fit that gives others fails); those of an
// interpolated fit are its saved surface at the data.
verdict fitted_values(fit_context& ctx, const quarvel_model& m) {
  if (!m.holds_data) return {};
  const large_vector<double>& fitted = m.record.outputs.fitted;
  const verdict finite = finite_per_observation(fitted);
  if (!finite.empty() || !interpolated(m)) return finite;
  std::vector<double> surface(fitted.size());
  surface_at_data(ctx, m.record, surface.data());
  for (std::size_t i = 0; i < fitted.size(); ++i)
    if (!same_bits(fitted[i], surface[i]))
      return because("of observation %zu is %s, not %s, the saved surface's value there", i,
                     show(fitted[i]).c_str(), show(surface[i]).c_str());
  return {};
}

// The weights of the last pass: the prior weights without robustness
// passes, the prior weights times bisquare weights in [0, 1] with them.
verdict combined_weights(fit_context&, const quarvel_model& m) {
  if (!m.holds_data) return {};
  const large_vector<double>& w = m.record.outputs.robust_weights;
  const large_vector<double>& prior = m.record.inputs.prior_weights;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!m.robust && !same_bits(w[i], prior[i]))
      return because("of observation %zu is %s: without robustness passes it is the prior weight %s", i,
                     show(w[i]).c_str(), show(prior[i]).c_str());
    if (!(w[i] >= 0 && w[i] <= prior[i]))
      return because("of observation %zu is %s, outside [0, %s] (its prior weight)", i, show(w[i]).c_str(),
                     show(prior[i]).c_str());
  }
  return {};
}

// Each pseudovalue is a fitted value plus a finite multiple of its residual.
verdict pseudovalues(fit_context&, const quarvel_model& m) {
  return m.robust && m.holds_data ? finite_per_observation(m.record.outputs.pseudo_responses) : verdict();
}

verdict operator_diagonal(fit_context&, const quarvel_model& m) {
  return m.has_diagonal && m.holds_data ? finite_per_observation(m.record.outputs.operator_diagonal) : verdict();
}

// The statistics a method approximates, computed again (ok false when it
// computes them exactly or not at all).
struct approximation {
  bool ok = false;
  double trace = 0.0, first_delta = 0.0, second_delta = 0.0;
};
approximation approximated(fit_context& ctx, const quarvel_model& m) {
  approximation a;
  const fit_record& r = m.record;
  if (!m.holds_data) {
    // Without data no diagonal is saved: a trace that sums it (the exact
    // trace of approximate statistics) is the saved one, and the deltas are
    // approximated from it as the method does.
    fit_method method = fit_method::interpolate_none;
    if (choose_method_key(r.control.surface, r.control.statistics, r.control.trace_mode, method) == 0 &&
        method == fit_method::interpolate_1approx) {
      const int p = r.inputs.predictor_count;
      const predictor_ordering ordering = order_predictors(r.model, p);
      a.trace = r.outputs.operator_trace;
      approximate_deltas(ctx.log, a.trace, r.inputs.observation_count, p,
                         statistics_term_count(p, r.model.degree, ordering.dropped_square_count), 0, a.first_delta,
                         a.second_delta);
      a.ok = true;
      return a;
    }
  }
  a.ok = approximated_statistics(ctx, r, a.trace, a.first_delta, a.second_delta);
  return a;
}

// The sum of the operator diagonal in order.
double diagonal_sum(const quarvel_model& m, bool absolute) {
  double sum = 0.0;
  for (double v : m.record.outputs.operator_diagonal) sum += absolute ? std::fabs(v) : v;
  return sum;
}

// Under statistics "none" a fit sets the trace to 0 and leaves the deltas,
// the equivalent number of parameters and the residual sd NaN.
verdict not_computed(double saved, bool zero_allowed) {
  if (std::isnan(saved) || (zero_allowed && saved == 0)) return {};
  return because("is %s, but a fit with statistics \"none\" computes none", show(saved).c_str());
}

// A statistic under the method of the model: what a fit leaves under
// statistics "none" (NaN; the trace 0 when zero_without), the value computed
// again under a method that approximates it (`pick` of the approximation),
// and under exact statistics what `exact` accepts.
verdict statistic(fit_context& ctx, const quarvel_model& m, double saved, double approximation::*pick,
                  bool zero_without, verdict (*exact)(const quarvel_model&, double)) {
  if (!has_statistics(m)) return not_computed(saved, zero_without);
  const approximation a = approximated(ctx, m);
  if (!a.ok) return exact(m, saved);
  if (same_value(saved, a.*pick)) return {};
  return because("is %s, not %s, the one the fit's method computes from the saved options and operator diagonal",
                 show(saved).c_str(), show(a.*pick).c_str());
}

// The exact trace is that of the operator, whose diagonal the fit saves:
// the direct surface's is the very sum of it, the interpolated surface forms
// the two through different sums.
verdict exact_trace(const quarvel_model& m, double saved) {
  // Without data the diagonal is not saved: a trace of an operator, finite.
  if (!m.holds_data) {
    if (!std::isfinite(saved)) return because("is %s, which no operator's trace is", show(saved).c_str());
    return {};
  }
  const double sum = diagonal_sum(m, false);
  if (!interpolated(m)) {
    if (!same_bits(saved, sum))
      return because("is %s, not %s, the sum of the saved operator diagonal", show(saved).c_str(), show(sum).c_str());
    return {};
  }
  if (!(std::fabs(saved - sum) <= slack * (diagonal_sum(m, true) + 1.0)))
    return because("is %s, but the saved operator diagonal sums to %s", show(saved).c_str(), show(sum).c_str());
  return {};
}

// delta1 = trace((I - L)(I - L)'), a sum of squares.
verdict exact_first_delta(const quarvel_model&, double saved) {
  if (!(std::isfinite(saved) && saved >= 0))
    return because("is %s, but exact statistics make it a sum of squares", show(saved).c_str());
  return {};
}

// delta2 = trace(M^2) of the positive semidefinite M = (I - L)(I - L)'
// whose trace is delta1: between delta1^2 / n and delta1^2.
verdict exact_second_delta(const quarvel_model& m, double saved) {
  const double d1 = m.record.outputs.first_delta;
  const double n = static_cast<double>(m.record.inputs.observation_count);
  const double most = d1 * d1 * (1 + slack) + DBL_MIN, least = d1 * d1 / n * (1 - slack) - DBL_MIN;
  if (!(std::isfinite(saved) && saved >= 0 && saved <= most && saved >= least))
    return because("is %s, outside [%s, %s], where exact statistics put it for delta1 %s", show(saved).c_str(),
                   show(std::max(least, 0.0)).c_str(), show(most).c_str(), show(d1).c_str());
  return {};
}

verdict trace(fit_context& ctx, const quarvel_model& m) {
  return statistic(ctx, m, m.record.outputs.operator_trace, &approximation::trace, true, exact_trace);
}

verdict first_delta(fit_context& ctx, const quarvel_model& m) {
  return statistic(ctx, m, m.record.outputs.first_delta, &approximation::first_delta, false, exact_first_delta);
}

verdict second_delta(fit_context& ctx, const quarvel_model& m) {
  return statistic(ctx, m, m.record.outputs.second_delta, &approximation::second_delta, false, exact_second_delta);
}

verdict equivalent_parameter_count(fit_context&, const quarvel_model& m) {
  const fit_outputs& o = m.record.outputs;
  const int n = m.record.inputs.observation_count;
  const double want = equivalent_parameters(o.operator_trace, o.first_delta, n);
  if (!same_value(o.equivalent_parameters, want))
    return because("is %s, not %s, 2 trace + delta1 - n of the saved statistics",
                   show(o.equivalent_parameters).c_str(), show(want).c_str());
  // trace(L'L) >= trace(L)^2 / n, with the rounding of 2 trace + delta1 - n.
  if (exact_statistics(m)) {
    const double least = o.operator_trace * o.operator_trace / n -
                         slack * (n + 2 * std::fabs(o.operator_trace) + std::fabs(o.first_delta));
    if (!(want >= least))
      return because("%s is below trace^2 / n = %s, which trace(L'L) cannot be", show(want).c_str(),
                     show(o.operator_trace * o.operator_trace / n).c_str());
  }
  return {};
}

// sqrt(sum w r^2 / delta1) of the residuals y - fitted, in units in which
// nothing overflows or underflows (inf when the value itself exceeds the
// largest double).
double residual_scale_of(fit_context& ctx, const quarvel_model& m) {
  const fit_record& r = m.record;
  const std::size_t un = static_cast<std::size_t>(r.inputs.observation_count);
  const int e = response_exponent(ctx, r.inputs.response.data(), un);
  std::vector<double> residual(un);
  double largest_residual = 0.0, largest_weight = 0.0;
  for (std::size_t i = 0; i < un; ++i) {
    residual[i] = std::ldexp(r.inputs.response[i], -e) - std::ldexp(r.outputs.fitted[i], -e);
    largest_residual = std::max(largest_residual, std::fabs(residual[i]));
    largest_weight = std::max(largest_weight, r.inputs.prior_weights[i]);
  }
  if (largest_residual == 0) return 0.0;
  // Weights in units of 4^f, whose square root is 2^f.
  const int f = std::ilogb(largest_weight) / 2;
  double sum = 0.0;
  for (std::size_t i = 0; i < un; ++i) {
    const double q = residual[i] / largest_residual;
    sum += std::ldexp(r.inputs.prior_weights[i], -2 * f) * q * q;
  }
  return std::ldexp(largest_residual * std::sqrt(sum / r.outputs.first_delta), e + f);
}

// The same sum as the fit forms it: in the responses' units of the fit and
// the weights as they are (so that a fit whose sum overflows or underflows
// is known again).
double residual_scale_as_summed(fit_context& ctx, const quarvel_model& m) {
  const fit_record& r = m.record;
  const std::size_t un = static_cast<std::size_t>(r.inputs.observation_count);
  const int e = response_exponent(ctx, r.inputs.response.data(), un);
  double sum = 0.0;
  for (std::size_t i = 0; i < un; ++i) {
    const double residual = std::ldexp(r.inputs.response[i], -e) - std::ldexp(r.outputs.fitted[i], -e);
    sum += r.inputs.prior_weights[i] * residual * residual;
  }
  return std::ldexp(std::sqrt(sum / r.outputs.first_delta), e);
}

bool close(double saved, double want) {
  return saved == want || std::fabs(saved - want) <= slack * std::fabs(want);
}

verdict residual_sd(fit_context& ctx, const quarvel_model& m) {
  const fit_outputs& o = m.record.outputs;
  const double saved = o.residual_sd;
  if (!has_statistics(m)) return not_computed(saved, false);
  if (!has_residual_df(o.first_delta, m.record.inputs.observation_count)) {
    if (std::isnan(saved)) return {};
    return because("is %s, but a fit whose delta1 is %s has no residual degrees of freedom (NaN)",
                   show(saved).c_str(), show(o.first_delta).c_str());
  }
  // A robust fit's scale comes from the residuals of its pseudovalues,
  // which are not saved, and a model without data has no residuals: a
  // square root.
  if (m.robust || !m.holds_data) {
    if (!(saved >= 0)) return because("is %s, but it is a square root", show(saved).c_str());
    return {};
  }
  const double want = residual_scale_of(ctx, m);
  if (close(saved, want) || close(saved, residual_scale_as_summed(ctx, m))) return {};
  return because("is %s, not %s, sqrt(sum w r^2 / delta1) of the saved residuals", show(saved).c_str(),
                 show(want).c_str());
}

// The solution maps of the first pass's vertex fits (when saved): radii
// positive and finite, maps finite with the non-negative diagonal of the
// leading block of a Gram inverse, listed observations increasing within
// 1..n with finite weights; and for a fit of one pass, whose saved vertex
// values are those of that pass, the maps applied to the responses must give
// those values to rounding.
verdict operator_maps_of(fit_context& ctx, const quarvel_model& m) {
  const std::shared_ptr<operator_store>& store = m.record.outputs.operators;
  if (!store || !store->maps) return {};
  const operator_maps& maps = *store->maps;
  const int n = m.record.inputs.observation_count, width = maps.d + 1, t = maps.terms;
  for (int i = 1; i <= maps.nv; ++i) {
    const std::size_t at = static_cast<std::size_t>(i - 1);
    if (maps.listed[at] == 0) {
      const double rho = maps.radius[at];
      if (!(rho > 0 && std::isfinite(rho))) return because("of vertex %d has the squared radius %s", i, show(rho).c_str());
      const double* map = maps.map.data() + at * static_cast<std::size_t>(width * t);
      for (int e = 0; e < width * t; ++e)
        if (!std::isfinite(map[e])) return because("of vertex %d has the entry %s", i, show(map[e]).c_str());
      for (int row = 0; row < width && row < t; ++row)
        if (!(map[row + width * row] >= 0))
          return because("of vertex %d has the diagonal entry %s in row %d", i, show(map[row + width * row]).c_str(), row);
      continue;
    }
    // A model without data lists no observation.
    if (!m.holds_data) return because("of vertex %d lists observations, and a model without data has none", i);
    const std::vector<int>& index = maps.index[at];
    for (std::size_t l = 0; l < index.size(); ++l)
      if (index[l] < 1 || index[l] > n || (l > 0 && index[l] <= index[l - 1]))
        return because("of vertex %d lists observation %d out of order or outside 1..%d", i, index[l], n);
    for (double v : maps.value[at])
      if (!std::isfinite(v)) return because("of vertex %d lists the weight %s", i, show(v).c_str());
  }
  // Without data (or of several passes) there are no responses whose
  // values the maps must give.
  if (m.robust || !m.holds_data) return {};
  std::vector<double> values, sizes;
  values_of_maps(ctx, m.record, maps, values, sizes);
  const saved_tree& tree = m.record.tree;
  for (std::size_t row = 0; row < values.size(); ++row) {
    const double saved = tree.vertex_values[row];
    if (!(std::fabs(values[row] - saved) <= 1e-8 * sizes[row] + DBL_MIN))
      return because("of vertex %zu gives the %s %s from the responses, not the saved %s", row / width + 1,
                      row % width == 0 ? "value" : "slope", show(values[row]).c_str(), show(saved).c_str());
  }
  return {};
}

// The factor of the operator of a model without data (when saved): R's
// columns a permutation of the operator's rows, each row of R ending where
// its last column says, nothing below the diagonal or past that column,
// every entry finite.
verdict operator_factor_of(fit_context&, const quarvel_model& m) {
  const std::shared_ptr<operator_store>& store = m.record.outputs.operators;
  if (m.holds_data || !store || !store->factor) return {};
  const variance_factor& f = *store->factor;
  const std::size_t r = static_cast<std::size_t>(f.rows);
  std::vector<char> seen(r, 0);
  for (std::size_t i = 0; i < r; ++i) {
    const int at = f.position[i];
    if (at < 0 || seen[static_cast<std::size_t>(at)] != 0)
      return because("puts row %zu of the operator in column %d, not one column each", i, at);
    seen[static_cast<std::size_t>(at)] = 1;
  }
  for (std::size_t i = 0; i < r; ++i) {
    const int last = f.last[i];
    if (last < static_cast<int>(i) - 1) return because("ends row %zu at column %d", i, last);
    for (std::size_t c = 0; c < r; ++c) {
      const double e = f.r[i * r + c];
      if (!std::isfinite(e)) return because("has the entry %s in row %zu", show(e).c_str(), i);
      if (e != 0.0 && (c < i || static_cast<int>(c) > last))
        return because("has the entry %s in row %zu, column %zu, outside its triangle", show(e).c_str(), i, c);
    }
  }
  return {};
}

// One saved field and its check.  A field added to the format gets a row
// here: the checks run in this order, each relying on the fields above it.
struct field_rule {
  const char* field;
  verdict (*check)(fit_context&, const quarvel_model&);
};

const field_rule field_rules[] = {
    {"scale", predictor_scales},
    {"tree", tree_cells},
    {"vertex", vertex_values},
    {"fitted value", fitted_values},
    {"combined weight", combined_weights},
    {"pseudovalue", pseudovalues},
    {"operator diagonal", operator_diagonal},
    {"trace", trace},
    {"delta1", first_delta},
    {"delta2", second_delta},
    {"equivalent number of parameters", equivalent_parameter_count},
    {"residual sd", residual_sd},
    {"operator map", operator_maps_of},
    {"operator factor", operator_factor_of},
};

}  // namespace

int check_saved_fit(fit_context& ctx, const quarvel_model& m) {
  for (const field_rule& rule : field_rules) {
    const verdict v = rule.check(ctx, m);
    if (v.empty()) continue;
    if (!m.holds_data)
      return fail(QUARVEL_CORRUPT_MODEL, "the saved %s %s: no fit makes it", rule.field, v.c_str());
    return fail(QUARVEL_CORRUPT_MODEL, "the saved %s %s: no fit of the saved data makes it", rule.field, v.c_str());
  }
  return QUARVEL_OK;
}

int check_assembled_fit(fit_context& ctx, const quarvel_model& m) {
  for (const field_rule& rule : field_rules) {
    const verdict v = rule.check(ctx, m);
    if (!v.empty()) return fail(QUARVEL_BAD_ARGUMENT, "the part's %s %s: no fit makes it", rule.field, v.c_str());
  }
  return QUARVEL_OK;
}

}  // namespace quarvel::api
