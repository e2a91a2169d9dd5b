#include "front/pass_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/blocks.h"
#include "engine/context.h"
#include "engine/workspace.h"

namespace quarvel {

void set_up_engine(fit_context& ctx, const engine_model& model, int keep_operator) {
  engine_request request;
  request.d = model.d;
  request.n = model.n;
  request.span = model.span;
  request.degree = model.degree;
  request.distance_dims = model.nonparametric_count;
  request.term_degree = vec1<const int>(model.term_degree, model.d);
  request.dropped_square_count = model.dropped_square_count;
  request.keep_operator = keep_operator;
  request.kernel = static_cast<int>(model.kernel);
  engine_workspace(ctx, request);
  ctx.vectors.rv()(rslot::leaf_fraction) = model.span_cell;
}

predictor_ordering order_predictors(const model_options& options, int p) {
  predictor_ordering o;
  const std::size_t up = static_cast<std::size_t>(p > 0 ? p : 0);
  o.order.assign(up, 0);
  o.term_degree.assign(up, 0);
  // Fills the tail backwards: with p = 3 and parametric {0, 1, 0}, predictor 1 takes position 2
  // and the order becomes {0, 2, 1}.
  int back = p - 1;
  for (int j = 0; j < p; ++j) {
    o.dropped_square_count += options.square_dropped[j];
    o.parametric_sum += options.parametric[j];
    if (options.parametric[j] == 0)
      o.order[static_cast<std::size_t>(o.nonparametric_count++)] = j;
    else
      o.order[static_cast<std::size_t>(back--)] = j;
  }
  // Needs the finished order, since degrees go by position: if predictor 1 of that example drops
  // its square, they are {2, 2, 1}.
  for (std::size_t k = 0; k < up; ++k) o.term_degree[k] = 2 - options.square_dropped[o.order[k]];
  return o;
}

bool in_given_order(const std::vector<int>& order) {
  // An order with a single parametric predictor in last place also passes, as does an empty one.
  for (std::size_t k = 0; k < order.size(); ++k)
    if (order[k] != static_cast<int>(k)) return false;
  return true;
}

engine_model engine_model_of(const fit_record& record, const predictor_ordering& ordering) {
  engine_model model;
  model.d = record.inputs.predictor_count;
  model.n = record.inputs.observation_count;
  model.span = record.model.span;
  model.degree = record.model.degree;
  model.nonparametric_count = ordering.nonparametric_count;
  model.term_degree = ordering.term_degree.data();
  model.dropped_square_count = ordering.dropped_square_count;
  model.span_cell = record.model.span * record.control.cell;
  model.kernel = record.control.kernel;
  return model;
}

int predictor_exponent(const double* x, std::size_t n, int p) {
  double spread = 0.0, magnitude = 0.0;
  for (int j = 0; j < p; ++j) {
    const double* column = x + static_cast<std::size_t>(j) * n;
    if (n == 0) break;
    double lo = column[0], hi = column[0];
    for (std::size_t i = 1; i < n; ++i) {
      lo = std::min(lo, column[i]);
      hi = std::max(hi, column[i]);
    }
    // Half of each end, so that the difference of two finite ends cannot overflow.
    spread = std::max(spread, 2.0 * (0.5 * hi - 0.5 * lo));
    if (!std::isfinite(spread)) spread = std::numeric_limits<double>::max();
    magnitude = std::max({magnitude, std::fabs(lo), std::fabs(hi)});
  }
  const double size = spread > 0.0 ? spread : magnitude;
  if (!(size > 0.0) || !std::isfinite(size)) return 0;
  const int e = std::ilogb(size);
  if (e >= -64 && e <= 64) return 0;
  // An extreme spread may be that of one observation far from the rest
  // (an order-1 cluster and a value of 1e200): in units of the whole range
  // the cluster's squared distances would underflow.  The units follow the
  // bulk of the values instead, the largest spread of a predictor's central
  // 80 %; distances to a far observation that then exceed the largest
  // double are taken in units of their own by the local fits that reach
  // it.  Without a central spread (most values tied) the whole range sets
  // the units.
  double bulk = 0.0;
  std::vector<double> copy(n);
  const std::size_t low = (n - 1) / 10, high = n - 1 - low;
  for (int j = 0; j < p && n > 0; ++j) {
    const double* column = x + static_cast<std::size_t>(j) * n;
    copy.assign(column, column + n);
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(high), copy.end());
    const double top = copy[high];
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(low), copy.begin() + static_cast<std::ptrdiff_t>(high));
    const double central = 2.0 * (0.5 * top - 0.5 * copy[low]);
    if (std::isfinite(central)) bulk = std::max(bulk, central);
  }
  if (!(bulk > 0.0)) return e;
  const int b = std::ilogb(bulk);
  return b < -64 || b > 64 ? b : 0;
}

int response_exponent(fit_context& ctx, const double* y, std::size_t n) {
  // The largest magnitude of each block, then of the blocks (a maximum is
  // the same in any order; a NaN is passed over either way).
  const int blocks = block_count(ctx, n);
  std::vector<double> largest(static_cast<std::size_t>(blocks), 0.0);
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    double m = 0.0;
    for (std::size_t i = begin; i < end; ++i) m = std::max(m, std::fabs(y[i]));
    largest[static_cast<std::size_t>(block)] = m;
  });
  double magnitude = 0.0;
  for (double m : largest) magnitude = std::max(magnitude, m);
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) return 0;
  const int e = std::ilogb(magnitude);
  // Large responses are brought down only as far as the largest magnitude
  // that needs no units (2^400, whose squares and sums of squares stay far
  // below the largest double), so that order-1 responses beside one near
  // the largest double keep their precision.
  if (e > 400) return e - 400;
  return e < -400 ? e : 0;
}

int weight_exponent(fit_context& ctx, const double* w, std::size_t n) {
  // The largest weight of each block, then of the blocks.
  const int blocks = block_count(ctx, n);
  std::vector<double> largest(static_cast<std::size_t>(blocks), 0.0);
  for_blocks(ctx, n, blocks, [&](int block, std::size_t begin, std::size_t end) {
    double m = 0.0;
    for (std::size_t i = begin; i < end; ++i) m = std::max(m, w[i]);
    largest[static_cast<std::size_t>(block)] = m;
  });
  double top = 0.0;
  for (double m : largest) top = std::max(top, m);
  if (!(top > 0.0) || !std::isfinite(top)) return 0;
  const int e = std::ilogb(top);
  return e >= 0 ? e / 2 : -((1 - e) / 2);
}

double to_response_units(double v, int e) {
  const double r = std::ldexp(v, e);
  if (std::isinf(r) && std::isfinite(v)) {
    const double largest = std::numeric_limits<double>::max();
    // Compared in scaled units because the product itself is not representable: with e = 1023 the
    // limit is just above 2, so v = 2 gives the largest double and v = 2.1 stays infinite.
    if (std::fabs(v) <= std::ldexp(largest, -e) * (1.0 + 0x1p-40)) return std::copysign(largest, v);
  }
  return r;
}

}  // namespace quarvel
