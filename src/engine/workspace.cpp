#include "engine/workspace.h"

#include <cmath>
#include <limits>
#include <new>

#include "engine/context.h"
#include "engine/machine.h"

namespace quarvel {

void engine_vectors::release() {
  rvec.clear();
  ivec.clear();
  std::vector<wide_kept_neighbourhood>().swap(wide_kept);
  stat_term_count = 0;
}

int floor_to_int(double x) {
  // Values outside the int range (and NaN) saturate instead of overflowing
  // the conversion.
  if (!(x >= static_cast<double>(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
  if (x >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  int t = static_cast<int>(x);
  if (static_cast<double>(t) > x) t -= 1;
  return t;
}

int int_power(int base, int exponent) {
  if (exponent == 0 || base == 1) return 1;
  if (exponent < 0) {
    if (base != -1) return 0;
    exponent = -exponent;
  }
  // Squaring in unsigned arithmetic: a power that does not fit wraps instead
  // of overflowing (no caller asks for one).
  unsigned result = 1;
  unsigned b = static_cast<unsigned>(base);
  unsigned e = static_cast<unsigned>(exponent);
  for (;;) {
    if (e & 1u) result *= b;
    e >>= 1;
    if (e == 0) break;
    b *= b;
  }
  return static_cast<int>(result);
}

double real_power(double x, double y) { return std::pow(x, y); }

int vertex_capacity_for(int n, int d) {
  int capacity = n > 200 ? n : 200;
  if (d >= 1 && d <= max_predictors) {
    const int corners = int_power(2, d);
    if (capacity < corners) capacity = corners;
  }
  return capacity;
}

namespace {

// A layout whose starts do not fit the 32-bit slots cannot be written.
void check_starts(const engine_layout& layout) {
  if (!starts_fit_slots(layout)) throw work_length_error();
}

}  // namespace

const char* work_length_error::what() const noexcept {
  return "a sub-array of the engine's work vectors would start beyond what a 32-bit slot can hold";
}

int polynomial_terms(int d, int degree) {
  if (degree <= 0) return 1;
  if (degree == 1) return d + 1;
  return (d + 2) * (d + 1) / 2;
}

engine_layout fit_layout(int d, int n, int vertex_capacity, int neighbour_count, int degree, int keep_operator) {
  engine_layout l;
  const std::int64_t V = vertex_capacity, nq = int_power(2, d), un = n;
  const std::int64_t K = neighbour_count > 0 ? neighbour_count : 0;
  const std::int64_t T = polynomial_terms(d, degree < 0 ? 1 : degree);
  const std::int64_t kept = keep_operator != 0 ? 1 : 0;
  // engine_ivec: the cuts and child links, the permutation, the vertex
  // origins, the kept operator's neighbours, the neighbour order, and last
  // the cell corner table.
  l.split_dim_at = header_slots + 1;
  l.upper_child_at = l.split_dim_at + V;
  l.lower_child_at = l.upper_child_at + V;
  l.permutation_at = l.lower_child_at + V;
  l.vertex_origin_at = l.permutation_at + un;
  l.operator_index_at = l.vertex_origin_at + V;
  l.neighbour_order_at = l.operator_index_at + kept * K * V;
  l.cell_vertex_at = l.neighbour_order_at + un;
  // engine_rvec: the vertex coordinates and values, the cuts, the local-fit
  // scratch, the interpolation scratch, the kept operator's weights.
  l.vertex_coord_at = header_slots + 1;
  l.vertex_value_at = l.vertex_coord_at + d * V;
  l.split_value_at = l.vertex_value_at + (d + 1) * V;
  l.distance_at = l.split_value_at + V;
  l.weighted_response_at = l.distance_at + un;
  l.design_at = l.weighted_response_at + K;
  l.vertex_diag_at = l.design_at + T * K;
  l.operator_value_at = l.vertex_diag_at + (d + 1) * V;
  l.neighbour_weight_at = l.operator_value_at + kept * (d + 1) * V * K;
  // The lengths: the design sized for at least the linear terms.
  const std::int64_t sized_terms = polynomial_terms(d, degree < 2 ? 1 : 2);
  l.ivec_length = (nq + 4) * V + 2 * un + 50 + kept * K * V;
  l.rvec_length = (3 * std::int64_t{d} + 3) * V + un + (sized_terms + 2) * K + 50 + kept * (d + 1) * K * V;
  return l;
}

engine_layout restored_layout(int d, int cell_count, int vertex_count) {
  engine_layout l;
  const std::int64_t nc = cell_count, nv = vertex_count, nq = int_power(2, d);
  l.split_dim_at = header_slots + 1;
  l.upper_child_at = l.split_dim_at + nc;
  l.lower_child_at = l.upper_child_at + nc;
  l.cell_vertex_at = l.lower_child_at + nc;
  l.vertex_coord_at = header_slots + 1;
  l.vertex_value_at = l.vertex_coord_at + nv * d;
  l.split_value_at = l.vertex_value_at + (d + 1) * nv;
  l.ivec_length = l.cell_vertex_at + nq * nc - 1;
  l.rvec_length = l.split_value_at + nc - 1;
  return l;
}

bool starts_fit_slots(const engine_layout& l) {
  const std::int64_t starts[] = {l.split_dim_at,         l.upper_child_at,  l.lower_child_at,   l.permutation_at,
                                 l.vertex_origin_at,     l.operator_index_at, l.neighbour_order_at, l.cell_vertex_at,
                                 l.vertex_coord_at,      l.vertex_value_at, l.split_value_at,   l.distance_at,
                                 l.weighted_response_at, l.design_at,       l.vertex_diag_at,   l.operator_value_at,
                                 l.neighbour_weight_at};
  for (const std::int64_t start : starts)
    if (start < 0 || start > std::numeric_limits<int>::max()) return false;
  return true;
}

void write_layout(const engine_layout& l, vec1<int> iv) {
  auto put = [&iv](int slot, std::int64_t start) { iv(slot) = static_cast<int>(start); };
  put(islot::split_dim_at, l.split_dim_at);
  put(islot::cell_vertex_at, l.cell_vertex_at);
  put(islot::upper_child_at, l.upper_child_at);
  put(islot::lower_child_at, l.lower_child_at);
  put(islot::permutation_at, l.permutation_at);
  put(islot::vertex_origin_at, l.vertex_origin_at);
  put(islot::operator_index_at, l.operator_index_at);
  put(islot::neighbour_order_at, l.neighbour_order_at);
  put(islot::vertex_coord_at, l.vertex_coord_at);
  put(islot::vertex_value_at, l.vertex_value_at);
  put(islot::split_value_at, l.split_value_at);
  put(islot::distance_at, l.distance_at);
  put(islot::weighted_response_at, l.weighted_response_at);
  put(islot::design_at, l.design_at);
  put(islot::vertex_diag_at, l.vertex_diag_at);
  put(islot::operator_value_at, l.operator_value_at);
  put(islot::neighbour_weight_at, l.neighbour_weight_at);
}

bool operator_kept(vec1<const int> iv) {
  return iv(islot::neighbour_weight_at) != iv(islot::operator_value_at) &&
         iv(islot::neighbour_order_at) != iv(islot::operator_index_at);
}

namespace {

// The neighbourhood of n observations under span: min(n, floor(n * span)).
int neighbourhood_size(int n, double span) {
  const int f = floor_to_int(static_cast<double>(n) * span);
  return n < f ? n : f;
}

}  // namespace

int statistics_term_count(int d, int degree, int dropped_square_count) {
  return polynomial_terms(d, degree < 2 ? 1 : 2) - dropped_square_count;
}

int engine_workspace(fit_context& ctx, const engine_request& request) {
  const int d = request.d, n = request.n, degree = request.degree;
  engine_vectors& vectors = ctx.vectors;
  // Steps 1 to 7: capacity, neighbourhood, the statistics' term count and
  // the layout.
  const int V = vertex_capacity_for(n, d);
  const engine_layout layout = fit_layout(d, n, V, neighbourhood_size(n, request.span), degree, request.keep_operator);
  check_starts(layout);
  const std::int64_t rl = layout.rvec_length;
  const std::int64_t il = layout.ivec_length;
  // Step 8: a failed allocation throws before anything is written.  The
  // zeros of a large vector are fresh pages (zeroed_array): the vertex and
  // cell tables, of which a fit uses the first few entries, cost neither time
  // nor memory.
  zeroed_array<std::int32_t> iv(static_cast<std::size_t>(il));
  zeroed_array<double> rv(static_cast<std::size_t>(rl));
  vectors.release();
  vectors.ivec.swap(iv);
  vectors.rvec.swap(rv);
  vectors.stat_term_count = statistics_term_count(d, degree, request.dropped_square_count);
  // Step 9: every slot and the start of every sub-array.
  vec1<int> ivec = vectors.iv();
  engine_parameters(ctx.log, parameter_version, ivec, il, rl, vectors.rv(), request, V);
  // Steps 10 and 11: the distance dimensions and the per-predictor term
  // degrees, from the caller.
  ivec(islot::distance_dims) = request.distance_dims;
  // Only the first max_predictors entries have slots of their own; slot 49
  // always keeps the degree.
  for (int j = 1; j <= d && j <= max_predictors; ++j) ivec(islot::term_degree + j - 1) = request.term_degree(j);
  return 0;
}

int engine_parameters(diagnostics& log, int version, vec1<int> iv, std::int64_t ivec_len, std::int64_t rvec_len,
                      vec1<double> rv, const engine_request& request, int capacity) {
  const int d = request.d, n = request.n, degree = request.degree, keep_operator = request.keep_operator;
  const double span = request.span;
  if (version != parameter_version) log.error(engine_code::bad_layout_version);
  iv(islot::engine_state) = state_parameters_set;
  iv(islot::dimension) = d;
  iv(islot::point_count) = n;
  iv(islot::corner_count) = int_power(2, d);
  if (span <= 0) log.error(engine_code::span_or_radius_not_positive);
  iv(islot::neighbour_count) = neighbourhood_size(n, span);
  iv(islot::kernel) = request.kernel;
  // A degree outside 0..2 (code 195 below) gets the term count that
  // engine_workspace sized the vectors for (d + 1 below 2, the quadratic count
  // above), so that the layout still fits the vectors.
  iv(islot::term_count) = polynomial_terms(d, degree < 0 ? 1 : degree);
  iv(islot::vertex_capacity) = capacity;
  iv(islot::cell_capacity) = capacity;
  iv(islot::pseudoinverse_count) = 0;
  iv(islot::fit_degree) = degree;
  if (degree < 0) log.error(engine_code::degree_out_of_range);
  if (degree > 2) log.error(engine_code::degree_out_of_range);
  iv(islot::distance_dims) = d;
  for (int s = islot::term_degree; s <= header_slots; ++s) iv(s) = degree;
  // Sub-arrays sized by the neighbourhood take no room when it is not positive
  // (span <= 0, code 120), so that no two sub-arrays overlap.
  const engine_layout layout = fit_layout(d, n, capacity, iv(islot::neighbour_count), degree, keep_operator);
  check_starts(layout);
  write_layout(layout, iv);
  {
    // Written only where the vector has room; a vector that is too short is
    // reported as 102 just below.
    const index_t room = ivec_len < iv.size() ? ivec_len : iv.size();
    for (int i = 1; i <= n && iv(islot::permutation_at) + i - 1 <= room; ++i) iv(iv(islot::permutation_at) + i - 1) = i;
  }
  if (layout.cell_vertex_at + std::int64_t{iv(islot::corner_count)} * capacity - 1 > ivec_len)
    log.error(engine_code::ivec_too_short);
  const int K = iv(islot::neighbour_count) > 0 ? iv(islot::neighbour_count) : 0;
  if (layout.neighbour_weight_at + K - 1 > rvec_len) log.error(engine_code::rvec_too_short);
  rv(rslot::neighbourhood_span) = span;
  rv(rslot::leaf_fraction) = 0.05;
  rv(rslot::diameter_floor) = 0.0;
  rv(rslot::min_reciprocal_condition) = 1.0;
  return 0;
}

namespace {

template <class T>
vec1<T> sub_or_empty(vec1<T> whole, int start, index_t count) {
  if (start < 1 || count <= 0 || start - 1 + count > whole.size()) return vec1<T>();
  return whole.sub(start, count);
}

}  // namespace

engine_views make_engine_views(vec1<int> iv, vec1<double> rv) {
  engine_views e;
  e.d = iv(islot::dimension);
  e.n = iv(islot::point_count);
  e.nq = iv(islot::corner_count);
  e.nc = iv(islot::cell_count);
  e.nv = iv(islot::vertex_count);
  e.vertex_capacity = iv(islot::vertex_capacity);
  e.cell_capacity = iv(islot::cell_capacity);
  e.k = iv(islot::neighbour_count);
  const index_t V = e.vertex_capacity, C = e.cell_capacity, d = e.d, n = e.n, k = e.k > 0 ? e.k : 0;
  e.split_dim = sub_or_empty(iv, iv(islot::split_dim_at), C);
  {
    vec1<int> cv = sub_or_empty(iv, iv(islot::cell_vertex_at), e.nq * C);
    e.cell_vertex = mat1<int>(cv.p, e.nq, cv.size() > 0 ? C : 0);
  }
  e.upper_child = sub_or_empty(iv, iv(islot::upper_child_at), C);
  e.lower_child = sub_or_empty(iv, iv(islot::lower_child_at), C);
  e.permutation = sub_or_empty(iv, iv(islot::permutation_at), n);
  e.vertex_origin = sub_or_empty(iv, iv(islot::vertex_origin_at), V);
  if (iv(islot::operator_index_at) > 0)
    e.operator_index = sub_or_empty(iv, iv(islot::operator_index_at),
                                    iv(islot::neighbour_order_at) - iv(islot::operator_index_at));
  e.neighbour_order = sub_or_empty(iv, iv(islot::neighbour_order_at), n);
  {
    vec1<double> vc = sub_or_empty(rv, iv(islot::vertex_coord_at), V * d);
    e.vertex_coord = mat1<double>(vc.p, V, vc.size() > 0 ? d : 0);
    vec1<double> vv = sub_or_empty(rv, iv(islot::vertex_value_at), (d + 1) * V);
    e.vertex_value = mat01<double>(vv.p, d + 1, vv.size() > 0 ? V : 0);
  }
  e.split_value = sub_or_empty(rv, iv(islot::split_value_at), C);
  e.distance = sub_or_empty(rv, iv(islot::distance_at), n);
  e.weighted_response = sub_or_empty(rv, iv(islot::weighted_response_at), k);
  if (iv(islot::design_at) > 0)
    e.design = sub_or_empty(rv, iv(islot::design_at), iv(islot::vertex_diag_at) - iv(islot::design_at));
  {
    vec1<double> vd = sub_or_empty(rv, iv(islot::vertex_diag_at), (d + 1) * V);
    e.vertex_diag = mat01<double>(vd.p, d + 1, vd.size() > 0 ? V : 0);
  }
  if (iv(islot::operator_value_at) > 0)
    e.operator_value = sub_or_empty(rv, iv(islot::operator_value_at),
                                    iv(islot::neighbour_weight_at) - iv(islot::operator_value_at));
  e.neighbour_weight = sub_or_empty(rv, iv(islot::neighbour_weight_at), k);
  return e;
}

}  // namespace quarvel
