#include "localfit/operator_maps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "engine/nearest.h"
#include "localfit/vertex_fit_internal.h"

namespace quarvel {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The design row of the polynomial's terms at the offset u (d entries).
void design_row(const polynomial_term* terms, int count, const double* u, double* phi) {
  for (int c = 0; c < count; ++c) {
    const polynomial_term& term = terms[c];
    if (term.first == 0)
      phi[c] = 1.0;
    else if (term.second == 0)
      phi[c] = u[term.first - 1];
    else
      phi[c] = u[term.first - 1] * u[term.second - 1];
  }
}

// Whether the neighbourhood of the fit just made is the set of
// observations strictly inside its squared radius rho, weighted as
// the model's kernel weights them at their distances, with those distances the
// ones squared_distances gives: then its column of B at any observation
// follows from the observation alone.
bool neighbourhood_by_radius(const local_model& model, vec1<const double> point, const local_work& work,
                             double rho, bool factored, section_team& team) {
  if (!(rho > 0.0) || !std::isfinite(rho) || work.count < 1) return false;
  const int first = work.neighbour_order(1);
  // The distances in the units squared_distances takes them.
  local_model one = model;
  one.x = mat1<const double>(model.x.at(first, 1), model.x.ld, model.d);
  double distance = 0.0;
  squared_distances(one, point, 1, 1, vec1<double>(&distance, 1));
  if (!(distance == work.distance(first))) return false;
  // The weights are those of the radius (a fit that left them in work).
  if (factored) {
    double root = 0.0;
    kernel_of(model.kernel).run(&distance, model.weights.at(first), rho, &root, 1);
    if (distance < rho && !(root == work.neighbour_weight(1))) return false;
  }
  // The two counts by fixed blocks over the team (whole numbers: the same
  // on any team).  Observations sorted along the one coordinate of the
  // distances have only their listed distances formed: those inside the
  // radius counted by binary searches there.
  constexpr int block = 65536;
  const int n = model.sorted_along ? 0 : model.n, rows = work.count;
  const int items = (std::max(n, rows) + block - 1) / block;
  std::vector<int> inside(static_cast<std::size_t>(items), 0), rows_inside(static_cast<std::size_t>(items), 0);
  const double* distances = work.distance.p;
  const int* order = work.neighbour_order.p;
  team.run(items, [&](int item) {
    const int first = item * block;
    int a = 0, b = 0;
    for (int j = first; j < std::min(n, first + block); ++j) a += distances[j] < rho ? 1 : 0;
    for (int l = first; l < std::min(rows, first + block); ++l) b += distances[order[l] - 1] < rho ? 1 : 0;
    inside[static_cast<std::size_t>(item)] = a;
    rows_inside[static_cast<std::size_t>(item)] = b;
  });
  long long a = model.sorted_along ? sorted_count_below(model.n, model.x.col(1), point(1), rho) : 0, b = 0;
  for (int item = 0; item < items; ++item) {
    a += inside[static_cast<std::size_t>(item)];
    b += rows_inside[static_cast<std::size_t>(item)];
  }
  return a >= 1 && a == b;
}

}  // namespace

tree_view operator_maps::tree() const {
  tree_view t;
  t.d = d;
  t.nq = nq;
  t.split_dim = vec1<const int>(split_dim.data(), nc);
  t.split_value = vec1<const double>(split_value.data(), nc);
  t.lower_child = vec1<const int>(lower_child.data(), nc);
  t.upper_child = vec1<const int>(upper_child.data(), nc);
  t.cell_vertex = mat1<const int>(cell_vertex.data(), nq, nc);
  t.vertex_coord = mat1<const double>(vertex_coord.data(), nv, d);
  return t;
}

local_model operator_maps::model(mat1<const double> x, vec1<const double> w) const {
  local_model m;
  m.n = static_cast<int>(w.size());
  m.d = d;
  m.k = k;
  m.span = span;
  m.x = x;
  m.weights = w;
  m.kernel = kernel;
  m.distance_dims = distance_dims;
  m.fit_degree = fit_degree;
  m.term_degree = vec1<const int>(term_degree.data(), d);
  return m;
}

void start_operator_maps(operator_maps& maps, const engine_views& e, const local_model& model, int term_count) {
  const int d = e.d, nc = e.nc, nv = e.nv, nq = e.nq;
  maps = operator_maps{};
  maps.n = model.n;
  maps.d = d;
  maps.k = model.k;
  maps.span = model.span;
  maps.kernel = model.kernel;
  maps.distance_dims = model.distance_dims;
  maps.fit_degree = model.fit_degree;
  for (int j = 1; j <= d && j <= max_predictors; ++j) maps.term_degree[static_cast<std::size_t>(j - 1)] = model.term_degree(j);
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  maps.terms = d >= 1 && d <= max_predictors && model.fit_degree <= 2
                   ? polynomial_terms(d, model.fit_degree, model.term_degree, terms)
                   : term_count;
  maps.usable = true;
  maps.nc = nc;
  maps.nv = nv;
  maps.nq = nq;
  maps.split_dim.assign(e.split_dim.p, e.split_dim.p + nc);
  maps.lower_child.assign(e.lower_child.p, e.lower_child.p + nc);
  maps.upper_child.assign(e.upper_child.p, e.upper_child.p + nc);
  maps.split_value.assign(e.split_value.p, e.split_value.p + nc);
  maps.cell_vertex.resize(static_cast<std::size_t>(nq) * static_cast<std::size_t>(nc));
  for (int c = 1; c <= nc; ++c)
    for (int q = 1; q <= nq; ++q)
      maps.cell_vertex[static_cast<std::size_t>(q - 1) + static_cast<std::size_t>(nq) * static_cast<std::size_t>(c - 1)] =
          e.cell_vertex(q, c);
  maps.vertex_coord.resize(static_cast<std::size_t>(nv) * static_cast<std::size_t>(d));
  for (int j = 1; j <= d; ++j)
    for (int v = 1; v <= nv; ++v)
      maps.vertex_coord[static_cast<std::size_t>(v - 1) + static_cast<std::size_t>(nv) * static_cast<std::size_t>(j - 1)] =
          e.vertex_coord(v, j);
  const std::size_t unv = static_cast<std::size_t>(nv);
  maps.listed.assign(unv, 1);
  maps.radius.assign(unv, not_a_number);
  maps.map.assign(unv * static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(maps.terms > 0 ? maps.terms : 0), 0.0);
  maps.index.assign(unv, std::vector<int>());
  maps.value.assign(unv, std::vector<double>());
}

void mark_maps_unusable(operator_maps& maps) { maps.usable = false; }

void product_form_map(const fit_scratch& left, const fit_scratch& right, int d, int tc, double* m) {
  // M(t, c) = sum_j V~(t + 1, j) V~(c, j) / sigma_j^2 over the singular
  // values above the pseudoinverse's tolerance (all of them for a fit not
  // solved by the pseudoinverse), rows past the design 0.
  const mat1<const double> u(left.right_vectors, max_terms, max_terms);
  const mat1<const double> v(right.right_vectors, max_terms, max_terms);
  const vec1<const double> sigma(right.singular_values, max_terms);
  for (int c = 1; c <= tc; ++c) {
    for (int t = 0; t <= d; ++t) {
      double sum = 0.0;
      if (t + 1 <= tc)
        for (int j = 1; j <= tc; ++j)
          if (sigma(j) > right.pseudoinverse_tolerance) sum += (u(t + 1, j) / sigma(j)) * (v(c, j) / sigma(j));
      m[static_cast<std::size_t>(t) + static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(c - 1)] = sum;
    }
  }
}

void keep_vertex_map(fit_context& ctx, operator_maps& maps, int i, const local_model& model, vec1<const double> point,
                     local_work& work, fit_scratch& scratch, int term_count, bool factored, section_team* team,
                     const sorted_neighbourhood* along) {
  section_team alone;
  section_team& helpers = team != nullptr ? *team : alone;
  const int d = model.d, tc = term_count;
  const std::size_t at = static_cast<std::size_t>(i - 1);
  const double rho = scratch.squared_radius;
  // A neighbourhood found along the sorted coordinate is in the units of
  // squared_distances; its count inside the radius by binary searches.
  const auto by_radius = [&]() {
    if (along == nullptr) return neighbourhood_by_radius(model, point, work, rho, factored, helpers);
    if (!(rho > 0.0) || !std::isfinite(rho)) return false;
    const int inside = sorted_count_below(model.n, model.x.col(1), along->centre, rho);
    return inside >= 1 && inside == sorted_listed_below(*along, model.n, model.x.col(1), rho);
  };
  const bool product = !scratch.near_singular && scratch.reciprocal_condition >= listed_condition &&
                       tc == maps.terms && tc >= 1 && tc <= max_terms && by_radius();
  if (product) {
    product_form_map(scratch, scratch, d, tc, maps.map.data() + at * static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(tc));
    maps.radius[at] = rho;
    maps.listed[at] = 0;
    return;
  }
  // The listed form needs the orthogonal factor: a fit made in blocks is
  // made again whole (its account is the first fit's).
  if (!factored) {
    const bool deferred = scratch.deferred_accounting;
    scratch.deferred_accounting = true;
    double condition = 1.0;
    int count = 0;
    double coefficients[max_predictors + 1];
    int terms = tc;
    local_fit(ctx, model, point, work, scratch, terms, fit_account{condition, count},
              vec0<double>(coefficients, d + 1));
    scratch.deferred_accounting = deferred;
  }
  wide_kept_neighbourhood rows = neighbourhood_weights(d, tc, scratch, work);
  // In increasing observation order, for the columns of B block by block.
  const std::size_t count = rows.index.size(), width = static_cast<std::size_t>(d + 1);
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows.index[a] < rows.index[b]; });
  std::vector<int>& index = maps.index[at];
  std::vector<double>& value = maps.value[at];
  index.resize(count);
  value.resize(count * width);
  for (std::size_t l = 0; l < count; ++l) {
    index[l] = rows.index[order[l]];
    for (std::size_t t = 0; t < width; ++t) value[l * width + t] = rows.value[order[l] * width + t];
  }
  maps.listed[at] = 1;
}

void operator_columns(const operator_maps& maps, mat1<const double> x, vec1<const double> w, int first, int len,
                      double* out, column_scratch& scratch, const int* observations) {
  const int d = maps.d, r = maps.rows(), tc = maps.terms;
  const std::size_t ur = static_cast<std::size_t>(r), ulen = static_cast<std::size_t>(len > 0 ? len : 0);
  if (!maps.usable) {
    std::fill(out, out + ur * ulen, not_a_number);
    return;
  }
  std::fill(out, out + ur * ulen, 0.0);
  if (len <= 0) return;
  scratch.distance.resize(ulen);
  scratch.root_weight.resize(ulen);
  scratch.weight.resize(ulen);
  scratch.member.resize(ulen);
  const local_model block = maps.model(mat1<const double>(x.at(first, 1), x.ld, d), w.sub(first, len));
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  const int count = polynomial_terms(d, maps.fit_degree, block.term_degree, terms);
  const int last = first + len - 1;
  double point[max_predictors], u[max_predictors], phi[max_terms];
  for (int i = 1; i <= maps.nv; ++i) {
    const std::size_t at = static_cast<std::size_t>(i - 1);
    const std::size_t row0 = at * static_cast<std::size_t>(d + 1);
    if (maps.listed[at] != 0) {
      const std::vector<int>& index = maps.index[at];
      const std::vector<double>& value = maps.value[at];
      const auto copy = [&](std::size_t l, int row) {
        double* column = out + static_cast<std::size_t>(row) * ur + row0;
        for (int t = 0; t <= d; ++t) column[t] = value[l * static_cast<std::size_t>(d + 1) + static_cast<std::size_t>(t)];
      };
      if (observations != nullptr) {
        // Each gathered observation looked up among the listed ones.
        for (int l = 0; l < len; ++l) {
          const auto hit = std::lower_bound(index.begin(), index.end(), observations[l]);
          if (hit != index.end() && *hit == observations[l]) copy(static_cast<std::size_t>(hit - index.begin()), l);
        }
        continue;
      }
      for (std::size_t l = static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), first) - index.begin());
           l < index.size() && index[l] <= last; ++l)
        copy(l, index[l] - first);
      continue;
    }
    for (int j = 1; j <= d; ++j) point[j - 1] = maps.vertex_coord[at + static_cast<std::size_t>(maps.nv) * static_cast<std::size_t>(j - 1)];
    const double rho = maps.radius[at];
    double* distance = scratch.distance.data();
    double* root = scratch.root_weight.data();
    squared_distances(block, vec1<const double>(point, d), 1, len, vec1<double>(distance, len));
    // The observations inside the radius, their distances and weights
    // gathered, then their root weights.
    int inside = 0;
    int* member = scratch.member.data();
    double* weight = scratch.weight.data();
    for (int l = 0; l < len; ++l) {
      if (!(distance[l] < rho)) continue;
      member[inside] = l;
      distance[inside] = distance[l];
      weight[inside] = block.weights.p[l];
      ++inside;
    }
    kernel_of(maps.kernel).run(distance, weight, rho, root, inside);
    const double* m = maps.map.data() + at * static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(tc);
    for (int e = 0; e < inside; ++e) {
      const int l = member[e];
      const double r2 = root[e] * root[e];
      if (r2 == 0.0) continue;
      for (int j = 1; j <= d; ++j) u[j - 1] = x(first + l, j) - point[j - 1];
      design_row(terms, count, u, phi);
      double* column = out + static_cast<std::size_t>(l) * ur + row0;
      for (int t = 0; t <= d; ++t) {
        double sum = 0.0;
        for (int c = 0; c < tc; ++c) sum += m[static_cast<std::size_t>(t) + static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(c)] * phi[c];
        column[t] = sum * r2;
      }
    }
  }
}

void surface_weights(const operator_maps& maps, const tree_view& tree, vec1<const double> z, weight_scratch& scratch,
                     std::vector<row_weight>& out) {
  out.clear();
  const int r = maps.rows();
  if (static_cast<int>(scratch.slot.size()) != r) scratch.slot.assign(static_cast<std::size_t>(r), -1);
  const int count = interpolation_terms(z, tree, scratch.terms);
  for (int e = 0; e < count; ++e) {
    const interpolation_term& term = scratch.terms[static_cast<std::size_t>(e)];
    const int row = (term.vertex - 1) * (maps.d + 1) + term.row;
    int& slot = scratch.slot[static_cast<std::size_t>(row)];
    if (slot < 0) {
      slot = static_cast<int>(out.size());
      out.push_back(row_weight{row, term.weight});
    } else {
      out[static_cast<std::size_t>(slot)].weight += term.weight;
    }
  }
  for (const row_weight& a : out) scratch.slot[static_cast<std::size_t>(a.row)] = -1;
}

}  // namespace quarvel
