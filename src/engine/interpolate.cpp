#include "engine/interpolate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/context.h"
#include "engine/machine.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "linalg/vector_units.h"

namespace quarvel {

namespace {

constexpr int max_corner_rows = max_predictors + 1;  // value row and d slope rows
constexpr int max_corners = 256;                     // 2^8
// Points per block of a parallel evaluation.
constexpr int points_per_block = 4096;

// The scratch of one evaluation (the descent path and the corner table
// G(0..d, 1..2^d)) lives on the stack of interpolate_at: nothing of it
// outlives the call, and a local is reached without the thread-local lookup
// that a shared library pays on every access.

// Cubic Hermite basis on h in [0, 1]: phi0, phi1 weight the end values,
// psi0, psi1 the end slopes (to be scaled by the interval width).
struct hermite_basis {
  double phi0, phi1, psi0, psi1;
};

hermite_basis make_basis(double h) {
  const double g = 1.0 - h;
  return hermite_basis{g * g * (1.0 + 2.0 * h), h * h * (3.0 - 2.0 * h), h * g * g, h * h * (h - 1.0)};
}

// The cubic with values a, b and slopes da, db at the ends of an interval of
// width w, at h (in units of the interval).  Far outside the interval the
// terms of the basis form overflow with opposite signs and leave NaN: the
// cubic is then evaluated by Horner's rule in powers of h, whose sums of a
// finite coefficient and an infinity keep the infinity, so the value
// saturates to the infinity its leading term heads for.  Over linear forms
// (Value a form of the vertex values) only the blend itself is formed.
template <class Value>
Value hermite(const hermite_basis& b, const Value& a, const Value& bv, double w, const Value& da, const Value& db,
              double h) {
  const Value value = b.phi0 * a + b.phi1 * bv + w * (b.psi0 * da + b.psi1 * db);
  if constexpr (std::is_same_v<Value, double>) {
    if (!std::isnan(value) || std::isnan(h) || std::isnan(a + bv + w * da + w * db)) return value;
    const double c1 = w * da;
    const double c2 = 3.0 * (bv - a) - w * (2.0 * da + db);
    const double c3 = 2.0 * (a - bv) + w * (da + db);
    return ((c3 * h + c2) * h + c1) * h + a;
  } else {
    static_cast<void>(h);
    return value;
  }
}

// The end values blended with the value weights alone.
template <class Value>
Value blend(const hermite_basis& b, const Value& a, const Value& bv) {
  return b.phi0 * a + b.phi1 * bv;
}

// A linear form in the vertex values, sum of weight * vertex_value(row,
// vertex) over its terms, held as a run of terms in a form_arena: the value
// type the blending routines below run over when they are asked for the
// weights they apply instead of a value.  Arithmetic on forms scales and
// concatenates runs; a vertex row may then appear in several terms.
class form_arena;
struct linear_form {
  form_arena* arena = nullptr;
  int begin = 0;
  int count = 0;
};

class form_arena {
 public:
  // The store's elements are the arena's room; used() of them hold forms.
  explicit form_arena(std::vector<interpolation_term>& store) : store_(store) {
    if (store_.size() < 256) store_.resize(256);
  }
  linear_form unit(int vertex, int row) {
    const int at = grow(1);
    store_[static_cast<std::size_t>(at)] = interpolation_term{vertex, row, 1.0};
    return linear_form{this, at, 1};
  }
  linear_form scaled(double s, const linear_form& f) {
    const int at = grow(f.count);
    for (int i = 0; i < f.count; ++i) {
      interpolation_term t = store_[static_cast<std::size_t>(f.begin + i)];
      t.weight = s * t.weight;
      store_[static_cast<std::size_t>(at + i)] = t;
    }
    return linear_form{this, at, f.count};
  }
  linear_form sum(const linear_form& a, const linear_form& b, double b_sign) {
    const int at = grow(a.count + b.count);
    for (int i = 0; i < a.count; ++i)
      store_[static_cast<std::size_t>(at + i)] = store_[static_cast<std::size_t>(a.begin + i)];
    for (int i = 0; i < b.count; ++i) {
      interpolation_term t = store_[static_cast<std::size_t>(b.begin + i)];
      t.weight = b_sign * t.weight;
      store_[static_cast<std::size_t>(at + a.count + i)] = t;
    }
    return linear_form{this, at, a.count + b.count};
  }
  int used() const { return used_; }

 private:
  int grow(int count) {
    const int at = used_;
    used_ += count;
    if (static_cast<std::size_t>(used_) > store_.size()) store_.resize(2 * static_cast<std::size_t>(used_));
    return at;
  }
  std::vector<interpolation_term>& store_;
  int used_ = 0;
};

linear_form operator*(double s, const linear_form& f) { return f.arena->scaled(s, f); }
linear_form operator+(const linear_form& a, const linear_form& b) {
  return (a.arena != nullptr ? a.arena : b.arena)->sum(a, b, 1.0);
}
linear_form operator-(const linear_form& a, const linear_form& b) {
  return (a.arena != nullptr ? a.arena : b.arena)->sum(a, b, -1.0);
}

// Where the blending routines take the vertex values from: the numbers of a
// vertex-value array, whose evaluation reports to `log`, or the forms of the
// vertex rows themselves, which report nothing.
struct number_source {
  mat01<const double> vertex_value;
  diagnostics* log;
  static constexpr bool reports = true;
  double operator()(int row, int vertex) const { return vertex_value(row, vertex); }
  diagnostics* reports_to() const { return log; }
};
struct form_source {
  form_arena* arena;
  static constexpr bool reports = false;
  linear_form operator()(int row, int vertex) const { return arena->unit(vertex, row); }
  diagnostics* reports_to() const { return nullptr; }
};

// The cut structure of a tree, as interpolate_at receives it.
struct cut_arrays {
  vec1<const int> split_dim;
  vec1<const double> split_value;
  vec1<const int> lower_child;
  vec1<const int> upper_child;
};

// Descends from `cell`, which lies at depth `depth` (the root is at depth 1),
// to the leaf that holds z: at each cut the point goes to the upper child when
// z(k) >= split value, so a point on a cut goes to the upper side.  No cell
// deeper than max_descent_path is entered: when the next step would reach that
// depth plus one, 181 is reported (to `log`, when not null) and the descent
// stops in the inner cell it has reached.  When `path` is not empty, every
// cell entered is stored at path(depth).  On return `depth` is the depth of
// the cell returned.
int descend(vec1<const double> z, int cell, int& depth, const cut_arrays& t, vec1<int> path, diagnostics* log) {
  while (t.split_dim(cell) != 0) {
    if (depth >= max_descent_path) {
      if (log != nullptr) log->error(engine_code::descent_too_deep);
      break;
    }
    const int k = t.split_dim(cell);
    const int next = z(k) >= t.split_value(cell) ? t.upper_child(cell) : t.lower_child(cell);
    ++depth;
    if (path.size() > 0) path(depth) = next;
    cell = next;
  }
  return cell;
}

// One edge of a two-dimensional leaf: the predictor e along it, the other
// predictor f, the leaf's own corners at its two ends, whether it lies at the
// upper bound of f, and the corners of the neighbour across it that lie on
// the shared side.
struct edge_rule {
  int e, f;
  int own_lo, own_hi;
  bool at_upper;
  int nbr_lo, nbr_hi;
};

// Top, bottom, right, left.
constexpr std::array<edge_rule, 4> edge_rules = {{
    {1, 2, 3, 4, true, 1, 2},
    {1, 2, 1, 2, false, 3, 4},
    {2, 1, 2, 4, true, 1, 3},
    {2, 1, 1, 3, false, 2, 4},
}};

}  // namespace

int evaluation_cell(vec1<const double> z, vec1<const int> split_dim, vec1<const double> split_value,
                    vec1<const int> lower_child, vec1<const int> upper_child) {
  const cut_arrays tree{split_dim, split_value, lower_child, upper_child};
  int depth = 1;
  return descend(z, 1, depth, tree, vec1<int>(), nullptr);
}

tree_view tree_view_of(const engine_views& e) {
  tree_view t;
  t.d = e.d;
  t.nq = e.nq;
  t.split_dim = e.split_dim;
  t.split_value = e.split_value;
  t.lower_child = e.lower_child;
  t.upper_child = e.upper_child;
  t.cell_vertex = e.cell_vertex;
  t.vertex_coord = e.vertex_coord;
  return t;
}

namespace {

// The cut arrays of a tree's tables.
cut_arrays cuts_of(const tree_view& tables) {
  return cut_arrays{tables.split_dim, tables.split_value, tables.lower_child, tables.upper_child};
}

// Reports 122 when h lies outside the leaf by more than 0.1 % of its width
// (for the numbers of the surface only: the weights of a blend report
// nothing).
template <class Source>
void check_inside(const Source& source, double h) {
  if constexpr (Source::reports) {
    if (!(h >= -0.001 && h <= 1.001)) source.reports_to()->error(engine_code::point_outside_leaf);
  } else {
    static_cast<void>(source);
    static_cast<void>(h);
  }
}

// The tensor-product blend at z over the leaf `leaf`: the values and slopes
// at the leaf's corners, reduced one predictor at a time, last predictor
// first.  Corners i and i + nt differ only in predictor k; the slope along k
// enters the value row, the slopes along the predictors still to be reduced
// are blended by value weights.
template <class Source>
auto tensor_value(vec1<const double> z, const tree_view& tables, const Source& vertex_value, int leaf) {
  using Value = decltype(vertex_value(0, 1));
  const int d = tables.d, nq = tables.nq;
  const mat1<const int> cell_vertex = tables.cell_vertex;
  const mat1<const double> vertex_coord = tables.vertex_coord;
  if (d == 2) {
    // The reduction below for d = 2 written out, without the corner table:
    // predictor 2 between corners 1, 3 and 2, 4, then predictor 1.
    const int v1 = cell_vertex(1, leaf), v2 = cell_vertex(2, leaf), v3 = cell_vertex(3, leaf),
              v4 = cell_vertex(4, leaf);
    const double lo2 = vertex_coord(v1, 2);
    const double w2 = vertex_coord(v4, 2) - lo2;
    const double h2 = (z(2) - lo2) / w2;
    check_inside(vertex_value, h2);
    const hermite_basis b2 = make_basis(h2);
    const Value lower = hermite(b2, vertex_value(0, v1), vertex_value(0, v3), w2, vertex_value(2, v1),
                                vertex_value(2, v3), h2);
    const Value upper = hermite(b2, vertex_value(0, v2), vertex_value(0, v4), w2, vertex_value(2, v2),
                                vertex_value(2, v4), h2);
    const Value lower_slope = blend(b2, vertex_value(1, v1), vertex_value(1, v3));
    const Value upper_slope = blend(b2, vertex_value(1, v2), vertex_value(1, v4));
    const double lo1 = vertex_coord(v1, 1);
    const double w1 = vertex_coord(v4, 1) - lo1;
    const double h1 = (z(1) - lo1) / w1;
    check_inside(vertex_value, h1);
    return hermite(make_basis(h1), lower, upper, w1, lower_slope, upper_slope, h1);
  }
  // Values and slopes at the leaf's corners.
  Value corner_table[max_corner_rows * max_corners];
  mat01<Value> g(corner_table, d + 1, nq);
  for (int q = 1; q <= nq; ++q) {
    const int v = cell_vertex(q, leaf);
    for (int t = 0; t <= d; ++t) g(t, q) = vertex_value(t, v);
  }
  const int ll = cell_vertex(1, leaf);
  const int ur = cell_vertex(nq, leaf);
  int nt = nq;
  for (int k = d; k >= 1; --k) {
    const double lo = vertex_coord(ll, k);
    const double w = vertex_coord(ur, k) - lo;
    const double h = (z(k) - lo) / w;
    check_inside(vertex_value, h);
    nt /= 2;
    const hermite_basis b = make_basis(h);
    for (int i = 1; i <= nt; ++i) {
      g(0, i) = hermite(b, g(0, i), g(0, i + nt), w, g(k, i), g(k, i + nt), h);
      for (int t = 1; t <= k - 1; ++t) g(t, i) = blend(b, g(t, i), g(t, i + nt));
    }
  }
  return g(0, 1);
}

// The value at z of a two-predictor tree, from the leaf reached by the
// descent path(1..count) and the tensor value there.  Each edge interpolant
// runs between the leaf's own corners unless the neighbouring leaf across
// the edge (reached by going up the path to the cut that made the edge and
// down its far side) places a vertex strictly inside the edge, next to z.
template <class Source, class Value>
Value two_predictor_value(vec1<const double> z, const tree_view& tables, const Source& vertex_value,
                          vec1<const int> path, int count, const Value& tensor) {
  const mat1<const int> cell_vertex = tables.cell_vertex;
  const mat1<const double> vertex_coord = tables.vertex_coord;
  const cut_arrays tree = cuts_of(tables);
  const int leaf = path(count);
  const int ll = cell_vertex(1, leaf);
  const int ur = cell_vertex(tables.nq, leaf);
  std::array<Value, 4> edge{}, cross{};
  for (int r = 0; r < 4; ++r) {
    const edge_rule& rule = edge_rules[static_cast<std::size_t>(r)];
    int va = cell_vertex(rule.own_lo, leaf);
    int vb = cell_vertex(rule.own_hi, leaf);
    double lo = vertex_coord(va, rule.e);
    double hi = vertex_coord(vb, rule.e);
    const double at = rule.at_upper ? vertex_coord(ur, rule.f) : vertex_coord(ll, rule.f);
    for (int i = count - 1; i >= 1; --i) {
      const int c = path(i);
      if (tree.split_dim(c) != rule.f || tree.split_value(c) != at) continue;
      int depth = i + 1;
      const int far = rule.at_upper ? tree.upper_child(c) : tree.lower_child(c);
      const int nbr = descend(z, far, depth, tree, vec1<int>(), vertex_value.reports_to());
      const int na = cell_vertex(rule.nbr_lo, nbr);
      const int nb = cell_vertex(rule.nbr_hi, nbr);
      if (vertex_coord(na, rule.e) > lo) {
        va = na;
        lo = vertex_coord(na, rule.e);
      }
      if (vertex_coord(nb, rule.e) < hi) {
        vb = nb;
        hi = vertex_coord(nb, rule.e);
      }
      break;
    }
    const double he = (z(rule.e) - lo) / (hi - lo);
    const hermite_basis b = make_basis(he);
    edge[static_cast<std::size_t>(r)] = hermite(b, vertex_value(0, va), vertex_value(0, vb), hi - lo,
                                                vertex_value(rule.e, va), vertex_value(rule.e, vb), he);
    cross[static_cast<std::size_t>(r)] = blend(b, vertex_value(rule.f, va), vertex_value(rule.f, vb));
  }
  const double a1 = vertex_coord(ll, 1), b1 = vertex_coord(ur, 1);
  const double a2 = vertex_coord(ll, 2), b2 = vertex_coord(ur, 2);
  const double h2 = (z(2) - a2) / (b2 - a2), h1 = (z(1) - a1) / (b1 - a1);
  const Value s2 = hermite(make_basis(h2), edge[1], edge[0], b2 - a2, cross[1], cross[0], h2);
  const Value s1 = hermite(make_basis(h1), edge[3], edge[2], b1 - a1, cross[3], cross[2], h1);
  // S1 repeats the tensor reduction unless a left or right neighbour refines
  // it, so S1 - T is a small correction and is formed first.
  return s2 + (s1 - tensor);
}

// The value at z of a one-predictor tree: the descent of `descend` without
// its path, then the cubic between the leaf's two corners, which is all that
// tensor_value does for d = 1 (the same operations in the same order).
template <class Source>
auto one_predictor_value(double z, const tree_view& tables, const Source& vertex_value) {
  const vec1<const int> split_dim = tables.split_dim, lower_child = tables.lower_child,
                        upper_child = tables.upper_child;
  const vec1<const double> split_value = tables.split_value;
  int cell = 1;
  for (int depth = 1; split_dim(cell) != 0; ++depth) {
    if (depth >= max_descent_path) {
      if constexpr (Source::reports) vertex_value.reports_to()->error(engine_code::descent_too_deep);
      break;
    }
    cell = z >= split_value(cell) ? upper_child(cell) : lower_child(cell);
  }
  const mat1<const double> vertex_coord = tables.vertex_coord;
  const int va = tables.cell_vertex(1, cell), vb = tables.cell_vertex(2, cell);
  const double lo = vertex_coord(va, 1);
  const double w = vertex_coord(vb, 1) - lo;
  const double h = (z - lo) / w;
  check_inside(vertex_value, h);
  return hermite(make_basis(h), vertex_value(0, va), vertex_value(0, vb), w, vertex_value(1, va), vertex_value(1, vb),
                 h);
}

// interpolate_at over the vertex values of `vertex_value` (numbers or
// forms), for a tree of 1..8 predictors with nq = 2^d.
template <class Source>
auto blend_at(vec1<const double> z, const tree_view& tables, const Source& vertex_value) {
  const int d = tables.d;
  if (d == 1) return one_predictor_value(z(1), tables, vertex_value);

  // Step 1: descent from the root, recording the path.
  int descent_path[max_descent_path];
  vec1<int> path(descent_path, max_descent_path);
  path(1) = 1;
  int count = 1;
  const int leaf = descend(z, 1, count, cuts_of(tables), path, vertex_value.reports_to());

  // Steps 2 and 3: values and slopes at the leaf's corners, reduced to the
  // tensor value.
  const auto tensor = tensor_value(z, tables, vertex_value, leaf);
  if (d != 2) return tensor;

  // Step 5: two predictors: the edges of the leaf refined by its neighbours.
  return two_predictor_value(z, tables, vertex_value, path, count, tensor);
}

// A one-predictor tree laid out for evaluation at many points: its leaves
// from left to right, each with the values of z the descent takes to it,
// [lower, the next leaf's lower), and what the cubic reads at its corners.
// The leaf of a point is then found by a binary search over a few bounds
// in one array instead of a walk through the cut tables.
struct line_leaf {
  double lower;         // the least z the leaf receives (-inf for the first)
  double lo, w;         // the coordinate of its left corner and its width
  double a, b, da, db;  // values and slopes at its left and right corners
};

// The leaves of `tables` (d = 1) as line_leaf, padded with entries whose
// lower bound is NaN (no z reaches them) to a power of two.  The leaf whose
// interval holds z is the one the descent reaches: every cut sends z >= its
// value up and anything else (NaN included) down, so the leaves' intervals,
// each cut down to the values its path lets through, partition the line in
// the order of the leaves; a leaf that receives nothing is left out.
// Returns false, with no table, when the descent could stop in an inner cell
// (a tree deeper than max_descent_path) or a cut value is not a number.
bool line_leaves(const tree_view& tables, mat01<const double> vertex_value, std::vector<line_leaf>& leaves) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct pending {
    int cell, depth;
    double lower, upper;
  };
  leaves.clear();
  std::vector<pending> stack{{1, 1, -infinity, infinity}};
  while (!stack.empty()) {
    const pending c = stack.back();
    stack.pop_back();
    if (tables.split_dim(c.cell) == 0) {
      if (!(c.lower < c.upper)) continue;
      const int va = tables.cell_vertex(1, c.cell), vb = tables.cell_vertex(2, c.cell);
      const double lo = tables.vertex_coord(va, 1);
      leaves.push_back(line_leaf{c.lower, lo, tables.vertex_coord(vb, 1) - lo, vertex_value(0, va),
                                 vertex_value(0, vb), vertex_value(1, va), vertex_value(1, vb)});
      continue;
    }
    const double cut = tables.split_value(c.cell);
    if (c.depth >= max_descent_path || std::isnan(cut)) return false;
    // The upper side first on the stack, so that the lower is taken first.
    stack.push_back({tables.upper_child(c.cell), c.depth + 1, std::max(c.lower, cut), c.upper});
    stack.push_back({tables.lower_child(c.cell), c.depth + 1, c.lower, std::min(c.upper, cut)});
  }
  std::size_t size = 1;
  while (size < leaves.size()) size *= 2;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  leaves.resize(size, line_leaf{nan, nan, nan, nan, nan, nan, nan});
  return true;
}

// The leaf of line_leaves (size entries) that holds z: the last whose lower
// bound z reaches.  A binary search narrows the table to 16 leaves, and the
// bounds there that z reaches are counted: the comparisons of a count do
// not wait on one another, where each step of a search waits on the step
// before.
inline int line_leaf_of(double z, const line_leaf* leaves, int size) {
  int i = 0;
  for (int step = size / 2; step >= 16; step /= 2) i = z >= leaves[i + step].lower ? i + step : i;
  const int window = size < 16 ? size : 16;
  int reached = 0;
  for (int j = 1; j < window; ++j) reached += z >= leaves[i + j].lower ? 1 : 0;
  return i + reached;
}

// Points per run of line_values.
constexpr int line_run = 256;

// The leaves, interval positions and blended values of a run of points,
// r = 0..count-1 (count <= line_run), through the table of line_leaves:
// leaf_of(r) the leaf that holds z(r), h(r) = (z(r) - lo) / w there, and
// value(r) the sum of hermite for those (hermite's operations in its
// order).  line_value completes each point.  The run goes in passes, the
// leaves, then the blends, so that the points' long chains of dependent
// operations (search, division, basis, blend) overlap instead of following
// one another.
struct line_run_values {
  int leaf_of[line_run];
  double h[line_run];
  double value[line_run];
};

// The lower bounds of the leaves of a table of line_leaves, apart: a table
// of at most 16 leaves is searched by counting, point by point, the bounds a
// point reaches, one bound at a time over the whole run (line_leaf_of's
// count for such a table, in loops the vector units take several points
// at a time).
// The fields of a table of line_leaves apart, each an array over the
// leaves.
struct line_fields {
  std::vector<double> lower, lo, w, a, b, da, db;
  explicit line_fields(const std::vector<line_leaf>& leaves) {
    for (const line_leaf& leaf : leaves) {
      lower.push_back(leaf.lower);
      lo.push_back(leaf.lo);
      w.push_back(leaf.w);
      a.push_back(leaf.a);
      b.push_back(leaf.b);
      da.push_back(leaf.da);
      db.push_back(leaf.db);
    }
  }
};

QUARVEL_ALWAYS_INLINE void line_values_body(const double* z, int count, const line_leaf* leaves,
                                            const line_fields& fields, int size, line_run_values& run) {
  const double* lower = fields.lower.data();
  if (size <= 16) {
    for (int r = 0; r < count; ++r) run.leaf_of[r] = 0;
    for (int j = 1; j < size; ++j) {
      const double bound = lower[j];
      for (int r = 0; r < count; ++r) run.leaf_of[r] += z[r] >= bound ? 1 : 0;
    }
  } else {
    for (int r = 0; r < count; ++r) run.leaf_of[r] = line_leaf_of(z[r], leaves, size);
  }
  const double *lo = fields.lo.data(), *w = fields.w.data(), *a = fields.a.data(), *bv = fields.b.data(),
               *da = fields.da.data(), *db = fields.db.data();
  // Each point's leaf fields, then the blends over the run.
  double at_lo[line_run], at_w[line_run], at_a[line_run], at_b[line_run], at_da[line_run], at_db[line_run];
  for (int r = 0; r < count; ++r) {
    const int leaf = run.leaf_of[r];
    at_lo[r] = lo[leaf];
    at_w[r] = w[leaf];
    at_a[r] = a[leaf];
    at_b[r] = bv[leaf];
    at_da[r] = da[leaf];
    at_db[r] = db[leaf];
  }
  for (int r = 0; r < count; ++r) {
    const double h = (z[r] - at_lo[r]) / at_w[r];
    const hermite_basis b = make_basis(h);
    run.h[r] = h;
    run.value[r] = b.phi0 * at_a[r] + b.phi1 * at_b[r] + at_w[r] * (b.psi0 * at_da[r] + b.psi1 * at_db[r]);
  }
}

QUARVEL_VECTOR_CLONES(void, line_values,
                      (const double* z, int count, const line_leaf* leaves, const line_fields& fields, int size,
                       line_run_values& run),
                      (z, count, leaves, fields, size, run))

// one_predictor_value at point r of a run of line_values: its report (to
// `log`), and its value (hermite's, for a sum that came out NaN).
double line_value(diagnostics& log, const line_run_values& run, int r, const line_leaf* leaves) {
  const double h = run.h[r];
  if (!(h >= -0.001 && h <= 1.001)) log.error(engine_code::point_outside_leaf);
  if (!std::isnan(run.value[r])) return run.value[r];
  const line_leaf& leaf = leaves[run.leaf_of[r]];
  return hermite(make_basis(h), leaf.a, leaf.b, leaf.w, leaf.da, leaf.db, h);
}

}  // namespace

double interpolate_at(diagnostics& log, vec1<const double> z, const tree_view& tables,
                      mat01<const double> vertex_value) {
  const int d = tables.d, nq = tables.nq;
  // The corner table holds at most 8 predictors; anything else is not a tree
  // of this engine and has no value.
  if (d < 1 || d > max_predictors || nq != int_power(2, d)) return std::numeric_limits<double>::quiet_NaN();
  return blend_at(z, tables, number_source{vertex_value, &log});
}

int interpolation_terms(vec1<const double> z, const tree_view& tables, std::vector<interpolation_term>& terms) {
  const int d = tables.d, nq = tables.nq;
  if (d < 1 || d > max_predictors || nq != int_power(2, d)) {
    terms.clear();
    return 0;
  }
  form_arena arena(terms);
  const linear_form f = blend_at(z, tables, form_source{&arena});
  // The result's run goes to the front of the store, which held every
  // intermediate form too (and keeps its room for the next point).
  std::copy(terms.begin() + f.begin, terms.begin() + f.begin + f.count, terms.begin());
  return f.count;
}

void evaluate_points(fit_context& ctx, const tree_view& tree, mat01<const double> vertex_value, int m,
                     mat1<const double> z, vec1<double> values) {
  const int d = tree.d, nq = tree.nq;
  const mat1<const double> vertex_coord = tree.vertex_coord;
  const int dims = d < 0 ? 0 : d > max_predictors ? max_predictors : d;
  // A one-predictor tree is evaluated here through the table of its leaves,
  // without the checks and the frame of interpolate_at's general path.
  std::vector<line_leaf> leaves;
  const bool one_predictor = d == 1 && nq == 2 && m > 0 && line_leaves(tree, vertex_value, leaves);
  const int leaf_count = static_cast<int>(leaves.size());
  const line_fields fields(leaves);
  // The points go in blocks of a fixed size, which may run on several
  // threads; each value depends on its point alone, and the reports of the
  // blocks are taken in block order.
  const int blocks = m > 0 ? (m - 1) / points_per_block + 1 : 0;
  const int workers = worker_count(ctx, blocks, static_cast<double>(m) * nq );
  run_items(
      ctx, blocks, workers,
      [&](int block, int, fit_context& block_ctx) {
        double current_point[max_predictors];
        vec1<double> point(current_point, dims);
        const int first = 1 + block * points_per_block;
        const int last = m - first < points_per_block ? m : first + points_per_block - 1;
        // One predictor: the blends of a run of points first, then each
        // point completed and followed, in point order.
        line_run_values run;
        int run_start = first, run_end = first - 1;
        for (int i = first; i <= last; ++i) {
          if (one_predictor) {
            if (i > run_end) {
              const int count = last - i + 1 < line_run ? last - i + 1 : line_run;
              line_values(z.at(i, 1), count, leaves.data(), fields, leaf_count, run);
              run_start = i;
              run_end = i + count - 1;
              // A run whose points all lie within their leaves and have
              // values (the usual run) is taken at once.
              int plain = 1;
              for (int r = 0; r < count; ++r)
                plain &= static_cast<int>(run.h[r] >= -0.001) & static_cast<int>(run.h[r] <= 1.001) &
                         static_cast<int>(!std::isnan(run.value[r]));
              if (plain != 0) {
                std::copy(run.value, run.value + count, values.at(i));
                i = run_end;
                continue;
              }
            }
            values(i) = line_value(block_ctx.log, run, i - run_start, leaves.data());
          } else {
            for (int k = 1; k <= dims; ++k) point(k) = z(i, k);
            values(i) = interpolate_at(block_ctx.log, point, tree, vertex_value);
          }
          if (!std::isnan(values(i)) || dims < 1) continue;
          for (int k = 1; k <= dims; ++k) point(k) = z(i, k);
          // Far outside the box the cubic terms of several corners overflow with
          // opposite signs.  The surface heads for an infinity there: the sign
          // is that of the value at the nearest point on the way from the centre
          // of the box where it is still a number.  (A coordinate that became
          // infinite when the host's point was scaled keeps its direction.)
          bool number_point = true;
          for (int k = 1; k <= dims; ++k) {
            number_point = number_point && !std::isnan(point(k));
            if (std::isinf(point(k))) point(k) = std::copysign(std::numeric_limits<double>::max(), point(k));
          }
          if (!number_point) continue;
          double centre[max_predictors], offset[max_predictors];
          for (int k = 1; k <= dims; ++k) {
            centre[k - 1] = 0.5 * vertex_coord(1, k) + 0.5 * vertex_coord(nq, k);
            offset[k - 1] = 0.5 * point(k) - 0.5 * centre[k - 1];
          }
          for (int halving = 0; halving < 2200 && std::isnan(values(i)); ++halving) {
            // offset holds half the way to the point, then a quarter, ...
            for (int k = 1; k <= dims; ++k) point(k) = centre[k - 1] + 2.0 * offset[k - 1];
            const double v = interpolate_at(block_ctx.log, point, tree, vertex_value);
            if (!std::isnan(v)) values(i) = std::copysign(std::numeric_limits<double>::infinity(), v);
            for (int k = 1; k <= dims; ++k) offset[k - 1] *= 0.5;
          }
        }
      },
      [](int) {},
      // The progress work of a block: a point's blend reads its cell's 2^d
      // vertices.
      static_cast<double>(points_per_block) * nq);
}

int evaluate_surface(fit_context& ctx, int m, mat1<const double> z, vec1<double> values) {
  vec1<int> iv = ctx.vectors.iv();
  const int state = iv(islot::engine_state);
  if (state == state_direct_fit) return surface_of_direct_fit;
  if (state != state_tree_built) return surface_without_tree;
  const engine_views e = make_engine_views(iv, ctx.vectors.rv());
  evaluate_points(ctx, tree_view_of(e), e.vertex_value, m, z, values);
  return 0;
}

}  // namespace quarvel
