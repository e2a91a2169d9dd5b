#include "localfit/operator_products.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "engine/parallel.h"

namespace quarvel {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Observations per block of B's columns.
constexpr int block_columns = 128;
// The memory the parts of the runs may take together.
constexpr double run_budget_bytes = 268435456.0;  // 2^28
// Points per item of the evaluations at many points.
constexpr int points_per_item = 1024;

// The runs the observations 1..n are cut into when each run's part takes
// part_bytes: at most 64, at least 2048 observations each, their parts
// within run_budget_bytes together; at least one.  Depends on n and the
// part's size alone.
struct observation_runs {
  int count = 1;
  int length = 0;
  int first(int s) const { return 1 + s * length; }
  int last(int s, int n) const { return std::min(n, (s + 1) * length); }
};
observation_runs runs_of(int n, double part_bytes) {
  observation_runs runs;
  const double by_size = std::ceil(static_cast<double>(n) / 2048.0);
  const double by_memory = std::floor(run_budget_bytes / std::max(part_bytes, 1.0));
  runs.count = static_cast<int>(std::max(1.0, std::min({64.0, by_size, by_memory})));
  runs.length = (n + runs.count - 1) / runs.count;
  if (runs.length < 1) runs.length = 1;
  runs.count = n > 0 ? (n + runs.length - 1) / runs.length : 1;
  return runs;
}

double gigabytes(double bytes) { return bytes / 1e9; }

#if defined(__GNUC__)
#define QUARVEL_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define QUARVEL_ALWAYS_INLINE inline
#endif

// Reduces [R; X] to upper triangular form by Householder reflections: R
// (r x r, upper, row-major) is updated in place, X (rows x r, row-major) is
// destroyed.  R's row c holds nothing past column last[c] (updated), X
// nothing outside columns first..end: the reflections start at `first`,
// end where nothing is left below the triangle, and each row's updates
// reach only the columns that can be non-zero.  Each reflection's sums run
// over the rows in order; the updates go along the rows, so that they
// vectorise without reordering a sum (four at a time where the processor
// has AVX: no multiply-add is fused, so the results are those of the scalar
// operations).
QUARVEL_ALWAYS_INLINE void triangle_update_body(double* R, int* last, int r, double* X, int rows, int first, int end,
                                                double* w) {
  const std::size_t ur = static_cast<std::size_t>(r);
  for (int c = first; c <= end && c < r; ++c) {
    const std::size_t uc = static_cast<std::size_t>(c);
    const double alpha = R[uc * ur + uc];
    // The column's norm, scaled by its largest entry.  Nothing below the
    // diagonal: no reflection.
    double top = std::fabs(alpha);
    bool below = false;
    for (int l = 0; l < rows; ++l) {
      const double e = X[static_cast<std::size_t>(l) * ur + uc];
      below = below || e != 0.0;
      const double a = std::fabs(e);
      top = a > top ? a : top;
    }
    if (!below) continue;
    if (!(top > 0.0) || !std::isfinite(top)) {
      // NaN or infinite entries: the factor is not a number.
      for (std::size_t i = 0; i < ur * ur; ++i) R[i] = not_a_number;
      for (int i = 0; i < r; ++i) last[i] = r - 1;
      return;
    }
    double sum = (alpha / top) * (alpha / top);
    for (int l = 0; l < rows; ++l) {
      const double e = X[static_cast<std::size_t>(l) * ur + uc] / top;
      sum += e * e;
    }
    const double norm = top * std::sqrt(sum);
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double f = 1.0 / (alpha - beta);
    const double tau = (beta - alpha) / beta;
    for (int l = 0; l < rows; ++l) X[static_cast<std::size_t>(l) * ur + uc] *= f;
    // Row c of R and the rows of X now share their columns up to `stop`.
    const int stop = std::max(end, last[c]);
    const int rest = stop - c;
    double* rrow = R + uc * ur + uc + 1;
    for (int e = 0; e < rest; ++e) w[e] = rrow[e];
    for (int l = 0; l < rows; ++l) {
      const double* row = X + static_cast<std::size_t>(l) * ur + uc + 1;
      const double v = X[static_cast<std::size_t>(l) * ur + uc];
      for (int e = 0; e < rest; ++e) w[e] += v * row[e];
    }
    for (int e = 0; e < rest; ++e) {
      w[e] *= tau;
      rrow[e] -= w[e];
    }
    for (int l = 0; l < rows; ++l) {
      double* row = X + static_cast<std::size_t>(l) * ur + uc + 1;
      const double v = X[static_cast<std::size_t>(l) * ur + uc];
      for (int e = 0; e < rest; ++e) row[e] -= v * w[e];
    }
    R[uc * ur + uc] = beta;
    last[c] = stop;
    end = stop;
  }
}

void triangle_update_plain(double* R, int* last, int r, double* X, int rows, int first, int end, double* w) {
  triangle_update_body(R, last, r, X, rows, first, end, w);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx"))) void triangle_update_avx(double* R, int* last, int r, double* X, int rows, int first,
                                                        int end, double* w) {
  triangle_update_body(R, last, r, X, rows, first, end, w);
}

using triangle_update_fn = void (*)(double*, int*, int, double*, int, int, int, double*);

triangle_update_fn choose_triangle_update() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") ? triangle_update_avx : triangle_update_plain;
}

void triangle_update(double* R, int* last, int r, double* X, int rows, int first, int end, double* w) {
  static const triangle_update_fn chosen = choose_triangle_update();
  chosen(R, last, r, X, rows, first, end, w);
}
#else
void triangle_update(double* R, int* last, int r, double* X, int rows, int first, int end, double* w) {
  triangle_update_plain(R, last, r, X, rows, first, end, w);
}
#endif

// The order in which the factor takes the operator's rows and the
// observations, so that R stays near a band: the tree's leaves in the order
// of a descent that takes the lower child first; the vertices in the order
// of their first appearance among the corners of the leaves so ordered
// (position[row of B] is its column in R); the observations by the leaf in
// which the surface is evaluated at them, in observation order within a
// leaf.  An observation is then in the neighbourhoods of vertices that lie
// near it in this order, and the columns of a block of consecutive
// observations span a narrow range when the neighbourhoods are small.
// Neighbourhoods of a span from this on hold most vertices: the band is
// then the whole triangle, and the observations are taken in their order.
constexpr double ordered_span_limit = 0.5;

struct factor_order {
  std::vector<int> position;      // r
  std::vector<int> observations;  // n, from 1; empty: in observation order
};

// The leaves of the tree by a descent, lower child first (rank[c] of each
// leaf, -1 for inner cells), and the vertices' rows in the order of their
// first appearance among the corners of the leaves so ordered.
struct leaf_order {
  std::vector<int> rank, leaves, position;
};
leaf_order leaves_for_factor(const operator_maps& maps) {
  const int d = maps.d, nq = maps.nq, width = d + 1;
  const tree_view tree = maps.tree();
  leaf_order o;
  std::vector<int>& rank = o.rank;
  std::vector<int>& leaves = o.leaves;
  rank.assign(static_cast<std::size_t>(maps.nc) + 1, -1);
  std::vector<int> stack{1};
  while (!stack.empty()) {
    const int c = stack.back();
    stack.pop_back();
    if (c < 1 || c > maps.nc) continue;
    if (tree.split_dim(c) == 0) {
      rank[static_cast<std::size_t>(c)] = static_cast<int>(leaves.size());
      leaves.push_back(c);
      continue;
    }
    stack.push_back(tree.upper_child(c));
    stack.push_back(tree.lower_child(c));
  }
  std::vector<int> vertex_rank(static_cast<std::size_t>(maps.nv) + 1, -1);
  int next = 0;
  for (int c : leaves)
    for (int q = 1; q <= nq; ++q) {
      const int v = tree.cell_vertex(q, c);
      if (v >= 1 && v <= maps.nv && vertex_rank[static_cast<std::size_t>(v)] < 0)
        vertex_rank[static_cast<std::size_t>(v)] = next++;
    }
  for (int v = 1; v <= maps.nv; ++v)
    if (vertex_rank[static_cast<std::size_t>(v)] < 0) vertex_rank[static_cast<std::size_t>(v)] = next++;
  o.position.resize(static_cast<std::size_t>(maps.rows()));
  for (int v = 1; v <= maps.nv; ++v)
    for (int t = 0; t < width; ++t)
      o.position[static_cast<std::size_t>((v - 1) * width + t)] = vertex_rank[static_cast<std::size_t>(v)] * width + t;
  return o;
}

factor_order order_for_factor(fit_context& ctx, const operator_maps& maps, mat1<const double> x, int n) {
  const int d = maps.d, nq = maps.nq;
  const tree_view tree = maps.tree();
  factor_order o;
  if (maps.span >= ordered_span_limit) {
    o.position.resize(static_cast<std::size_t>(maps.rows()));
    for (int i = 0; i < maps.rows(); ++i) o.position[static_cast<std::size_t>(i)] = i;
    return o;
  }
  leaf_order leaf = leaves_for_factor(maps);
  const std::vector<int>& rank = leaf.rank;
  const std::vector<int>& leaves = leaf.leaves;
  o.position = std::move(leaf.position);
  // The observations by their leaf (counting sort over the leaves' ranks;
  // one that descends to no leaf goes last).
  std::vector<int> leaf_of(static_cast<std::size_t>(n));
  constexpr int per_item = 16384;
  const int items = n > 0 ? (n - 1) / per_item + 1 : 0;
  run_items(
      ctx, items, worker_count(ctx, items, static_cast<double>(n) * nq / 4.0),
      [&](int item, int, fit_context&) {
        double point[max_predictors];
        const int first = 1 + item * per_item, last = std::min(n, first + per_item - 1);
        for (int i = first; i <= last; ++i) {
          for (int j = 1; j <= d; ++j) point[j - 1] = x(i, j);
          const int cell = evaluation_cell(vec1<const double>(point, d), tree.split_dim, tree.split_value,
                                           tree.lower_child, tree.upper_child);
          leaf_of[static_cast<std::size_t>(i - 1)] = cell >= 1 && cell <= maps.nc && rank[static_cast<std::size_t>(cell)] >= 0
                                                         ? rank[static_cast<std::size_t>(cell)]
                                                         : static_cast<int>(leaves.size());
        }
      },
      [](int) {}, static_cast<double>(per_item) * nq / 4.0);
  std::vector<int> count(leaves.size() + 2, 0);
  for (int i = 0; i < n; ++i) ++count[static_cast<std::size_t>(leaf_of[static_cast<std::size_t>(i)]) + 1];
  for (std::size_t k = 1; k < count.size(); ++k) count[k] += count[k - 1];
  o.observations.resize(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) o.observations[static_cast<std::size_t>(count[static_cast<std::size_t>(leaf_of[static_cast<std::size_t>(i - 1)])]++)] = i;
  return o;
}

// A block of B's columns for observations first..first + len - 1 (row l of
// `columns`, r wide, is observation first + l), with the scratch that forms
// them: one per thread of a section.
struct column_block {
  std::vector<double> columns, permuted, gathered_x, gathered_w;
  column_scratch scratch;
  weight_scratch weights;
  std::vector<row_weight> a;
  std::vector<double> work;
};

// Per-thread blocks of a section, made by the threads that use them.
class column_blocks {
 public:
  explicit column_blocks(int workers) : blocks_(static_cast<std::size_t>(workers)) {}
  column_block& of(int worker) {
    std::unique_ptr<column_block>& b = blocks_[static_cast<std::size_t>(worker)];
    if (!b) b = std::make_unique<column_block>();
    return *b;
  }

 private:
  std::vector<std::unique_ptr<column_block>> blocks_;
};

// Runs body(first, len) over the blocks of block_columns observations of
// observations first..last, in order.
template <class Body>
void for_column_blocks(int first, int last, Body&& body) {
  for (int start = first; start <= last; start += block_columns) body(start, std::min(block_columns, last - start + 1));
}

// Var / sigma^2 from R and a point's weights: ||R a||^2, the weights taken
// at their columns of R in increasing order (a is rewritten), so that row i
// of R, non-zero in columns i..last[i], meets a window of them.
double factor_variance(const variance_factor& factor, std::vector<row_weight>& a) {
  const std::size_t ur = static_cast<std::size_t>(factor.rows);
  for (row_weight& t : a) t.row = factor.position[static_cast<std::size_t>(t.row)];
  std::sort(a.begin(), a.end(), [](const row_weight& u, const row_weight& v) { return u.row < v.row; });
  const std::size_t count = a.size();
  const int top = count > 0 ? a[count - 1].row : -1;
  double sum = 0.0;
  std::size_t from = 0;
  for (int i = 0; i <= top; ++i) {
    while (a[from].row < i) ++from;
    const int last = factor.last[static_cast<std::size_t>(i)];
    if (last < a[from].row) continue;
    const double* row = factor.r.data() + static_cast<std::size_t>(i) * ur;
    double v = 0.0;
    for (std::size_t e = from; e < count && a[e].row <= last; ++e) v += row[a[e].row] * a[e].weight;
    sum += v * v;
  }
  return sum;
}

// Runs at(q, a) for each point q of item `item` (points_per_item points of
// the m points z, m x d) with a its weights (surface_weights), in b's
// scratch.
template <class At>
void weights_of_item(const operator_maps& maps, const tree_view& tree, int m, mat1<const double> z, int item,
                     column_block& b, At&& at) {
  double point[max_predictors];
  const int d = maps.d;
  const int first = 1 + item * points_per_item, last = std::min(m, first + points_per_item - 1);
  for (int q = first; q <= last; ++q) {
    for (int j = 1; j <= d; ++j) point[j - 1] = z(q, j);
    surface_weights(maps, tree, vec1<const double>(point, d), b.weights, b.a);
    at(q, b.a);
  }
}

// The weights of the surface at every point of z (m x d) as rows of a
// compressed table: point q's are entries start[q - 1] .. start[q] - 1.
struct point_weights {
  std::vector<std::size_t> start;
  std::vector<row_weight> entries;
};
point_weights weights_at(fit_context& ctx, const operator_maps& maps, int m, mat1<const double> z) {
  const tree_view tree = maps.tree();
  const int items = m > 0 ? (m - 1) / points_per_item + 1 : 0;
  std::vector<std::vector<row_weight>> parts(static_cast<std::size_t>(items));
  std::vector<std::vector<std::size_t>> counts(static_cast<std::size_t>(items));
  column_blocks blocks(std::max(1, worker_count(ctx, items, static_cast<double>(m) * maps.nq)));
  run_items(
      ctx, items, std::max(1, worker_count(ctx, items, static_cast<double>(m) * maps.nq)),
      [&](int item, int worker, fit_context&) {
        std::vector<row_weight>& part = parts[static_cast<std::size_t>(item)];
        weights_of_item(maps, tree, m, z, item, blocks.of(worker), [&](int, const std::vector<row_weight>& a) {
          part.insert(part.end(), a.begin(), a.end());
          counts[static_cast<std::size_t>(item)].push_back(a.size());
        });
      },
      [](int) {}, static_cast<double>(points_per_item) * maps.nq);
  point_weights out;
  out.start.assign(1, 0);
  for (int item = 0; item < items; ++item) {
    for (std::size_t c : counts[static_cast<std::size_t>(item)]) out.start.push_back(out.start.back() + c);
    out.entries.insert(out.entries.end(), parts[static_cast<std::size_t>(item)].begin(),
                       parts[static_cast<std::size_t>(item)].end());
    std::vector<row_weight>().swap(parts[static_cast<std::size_t>(item)]);
  }
  return out;
}

}  // namespace

bool factor_route(const operator_maps& maps) { return maps.rows() <= low_rank_limit; }

double factor_progress_work(const operator_maps& maps) {
  const double r = maps.rows();
  return static_cast<double>(maps.n) * (r * r / 4.0 + maps.nv);
}

double variances_progress_work(const operator_maps& maps, double m) {
  const double r = maps.rows();
  return factor_route(maps) ? m * r * maps.nq / 4.0 : static_cast<double>(maps.n) * (r + m * maps.nq);
}

namespace {

// Adds the rows of W^-1/2 B' of observations first..last (numbers into
// `observations` when it is not empty, else the observations themselves,
// of data) to the triangle r_part (r x r, row-major) with its rows' last
// columns, in blocks of columns; positively weighted observations alone.
void factor_run(const operator_maps& maps, const operator_data& data, const std::vector<int>& position,
                const std::vector<int>& observations, int first, int last, std::vector<double>& r_part,
                std::vector<int>& last_part, column_block& b) {
  const int r = maps.rows(), d = maps.d;
  const std::size_t ur = static_cast<std::size_t>(r);
  b.columns.resize(ur * block_columns);
  b.permuted.resize(ur * block_columns);
  b.work.resize(ur);
  b.gathered_x.resize(static_cast<std::size_t>(block_columns) * static_cast<std::size_t>(d > 0 ? d : 1));
  b.gathered_w.resize(block_columns);
  for_column_blocks(first, last, [&](int from, int len) {
    // The block's observations (in the factor's order), gathered, or in
    // their own order.
    if (observations.empty()) {
      operator_columns(maps, data.x, data.weights, from, len, b.columns.data(), b.scratch);
      for (int l = 0; l < len; ++l) b.gathered_w[static_cast<std::size_t>(l)] = data.weights(from + l);
    } else {
      const int* obs = observations.data() + (from - 1);
      for (int l = 0; l < len; ++l) {
        for (int j = 1; j <= d; ++j)
          b.gathered_x[static_cast<std::size_t>(l) + static_cast<std::size_t>(block_columns) * static_cast<std::size_t>(j - 1)] =
              data.x(obs[l], j);
        b.gathered_w[static_cast<std::size_t>(l)] = data.weights(obs[l]);
      }
      operator_columns(maps, mat1<const double>(b.gathered_x.data(), block_columns, d),
                       vec1<const double>(b.gathered_w.data(), block_columns), 1, len, b.columns.data(), b.scratch,
                       obs);
    }
    // Rows of W^-1/2 B' of the positively weighted observations, in R's
    // order of columns, with the range of columns they span.
    int rows = 0, low = r, high = -1;
    for (int l = 0; l < len; ++l) {
      const double weight = b.gathered_w[static_cast<std::size_t>(l)];
      if (!(weight > 0.0)) continue;
      const double root = std::sqrt(weight);
      const double* at_column = b.columns.data() + static_cast<std::size_t>(l) * ur;
      double* to = b.permuted.data() + static_cast<std::size_t>(rows) * ur;
      std::fill(to, to + ur, 0.0);
      for (std::size_t e = 0; e < ur; ++e) {
        if (at_column[e] == 0.0) continue;
        const int at = position[e];
        to[at] = at_column[e] / root;
        low = std::min(low, at);
        high = std::max(high, at);
      }
      ++rows;
    }
    if (rows > 0) triangle_update(r_part.data(), last_part.data(), r, b.permuted.data(), rows, low, high, b.work.data());
  });
}

void start_part(std::size_t ur, std::vector<double>& r_part, std::vector<int>& last_part) {
  r_part.assign(ur * ur, 0.0);
  last_part.resize(ur);
  for (std::size_t i = 0; i < ur; ++i) last_part[i] = static_cast<int>(i) - 1;
}

}  // namespace

std::vector<int> factor_positions(const operator_maps& maps) {
  if (maps.span >= ordered_span_limit) {
    std::vector<int> position(static_cast<std::size_t>(maps.rows()));
    for (int i = 0; i < maps.rows(); ++i) position[static_cast<std::size_t>(i)] = i;
    return position;
  }
  return leaves_for_factor(maps).position;
}

void factor_part(fit_context& ctx, const operator_maps& maps, const operator_data& data, int count, const std::vector<int>& position,
                 std::vector<double>& r_part, std::vector<int>& last_part) {
  start_part(static_cast<std::size_t>(maps.rows()), r_part, last_part);
  column_block b;
  // The piece's observations by their leaf, as a fit orders its own.
  const factor_order order = order_for_factor(ctx, maps, data.x, count);
  if (count > 0) factor_run(maps, data, position, order.observations, 1, count, r_part, last_part, b);
}

void merge_factor_part(variance_factor& factor, std::vector<double>& r_part, const std::vector<int>& last_part) {
  const int r = factor.rows;
  int low = r, high = -1;
  for (int i = 0; i < r; ++i)
    if (last_part[static_cast<std::size_t>(i)] >= i) {
      low = std::min(low, i);
      high = std::max(high, last_part[static_cast<std::size_t>(i)]);
    }
  std::vector<double> w(static_cast<std::size_t>(r));
  if (high >= 0) triangle_update(factor.r.data(), factor.last.data(), r, r_part.data(), r, low, high, w.data());
}

variance_factor empty_factor(const operator_maps& maps, const std::vector<int>& position) {
  variance_factor factor;
  factor.rows = maps.rows();
  factor.position = position;
  start_part(static_cast<std::size_t>(factor.rows), factor.r, factor.last);
  return factor;
}

variance_factor form_variance_factor(fit_context& ctx, const operator_maps& maps, const operator_data& data) {
  const int n = maps.n, r = maps.rows();
  const std::size_t ur = static_cast<std::size_t>(r);
  const factor_order order = order_for_factor(ctx, maps, data.x, n);
  variance_factor factor = empty_factor(maps, order.position);
  const observation_runs runs = runs_of(n, 8.0 * r * r);
  struct part {
    std::vector<double> r;
    std::vector<int> last;
  };
  std::vector<part> parts(static_cast<std::size_t>(runs.count));
  const int workers = worker_count(ctx, runs.count, static_cast<double>(n) * r);
  column_blocks blocks(workers);
  run_items(
      ctx, runs.count, workers,
      [&](int s, int worker, fit_context&) {
        part& own = parts[static_cast<std::size_t>(s)];
        start_part(ur, own.r, own.last);
        factor_run(maps, data, factor.position, order.observations, runs.first(s), runs.last(s, n), own.r, own.last,
                   blocks.of(worker));
      },
      [&](int s) {
        part& own = parts[static_cast<std::size_t>(s)];
        if (s == 0) {
          factor.r.swap(own.r);
          factor.last.swap(own.last);
        } else {
          merge_factor_part(factor, own.r, own.last);
        }
        part().r.swap(own.r);
      }, static_cast<double>(runs.length) * (r * static_cast<double>(r) / 4.0 + maps.nv));
  return factor;
}

void factor_variances(fit_context& ctx, const operator_maps& maps, const variance_factor& factor, int m, mat1<const double> z,
                      vec1<double> out) {
  const tree_view tree = maps.tree();
  const int items = m > 0 ? (m - 1) / points_per_item + 1 : 0;
  const int workers = worker_count(ctx, items, static_cast<double>(m) * factor.rows);
  column_blocks blocks(workers);
  run_items(
      ctx, items, workers,
      [&](int item, int worker, fit_context&) {
        weights_of_item(maps, tree, m, z, item, blocks.of(worker), [&](int q, std::vector<row_weight>& a) {
          out(q) = maps.usable ? factor_variance(factor, a) : not_a_number;
        });
      },
      [](int) {}, static_cast<double>(points_per_item) * factor.rows * maps.nq / 4.0);
}

void streamed_variances(fit_context& ctx, const operator_maps& maps, const operator_data& data, int m, mat1<const double> z,
                        vec1<double> out) {
  const int n = maps.n, r = maps.rows();
  const std::size_t ur = static_cast<std::size_t>(r);
  // Points in chunks whose weights take at most 64 MB.
  const std::size_t per_point = static_cast<std::size_t>(maps.nq) * static_cast<std::size_t>(maps.d + 1) * 2 + 16;
  const int chunk = static_cast<int>(std::max<std::size_t>(1, (std::size_t(64) << 20) / (per_point * sizeof(row_weight))));
  for (int q0 = 1; q0 <= m; q0 += chunk) {
    const int mc = std::min(chunk, m - q0 + 1);
    const point_weights a = weights_at(ctx, maps, mc, mat1<const double>(z.at(q0, 1), z.ld, maps.d));
    const observation_runs runs = runs_of(n, 8.0 * mc);
    std::vector<std::vector<double>> parts(static_cast<std::size_t>(runs.count));
    const int workers = worker_count(ctx, runs.count, static_cast<double>(n) * (r + static_cast<double>(a.entries.size())));
    column_blocks blocks(workers);
    std::vector<double> sums(static_cast<std::size_t>(mc), 0.0);
    run_items(
        ctx, runs.count, workers,
        [&](int s, int worker, fit_context&) {
          column_block& b = blocks.of(worker);
          std::vector<double>& part = parts[static_cast<std::size_t>(s)];
          part.assign(static_cast<std::size_t>(mc), 0.0);
          b.columns.resize(ur * block_columns);
          for_column_blocks(runs.first(s), runs.last(s, n), [&](int first, int len) {
            operator_columns(maps, data.x, data.weights, first, len, b.columns.data(), b.scratch);
            for (int l = 0; l < len; ++l) {
              const double weight = data.weights(first + l);
              if (!(weight > 0.0)) continue;
              const double* column = b.columns.data() + static_cast<std::size_t>(l) * ur;
              for (int q = 0; q < mc; ++q) {
                double v = 0.0;
                for (std::size_t e = a.start[static_cast<std::size_t>(q)]; e < a.start[static_cast<std::size_t>(q) + 1];
                     ++e)
                  v += a.entries[e].weight * column[a.entries[e].row];
                part[static_cast<std::size_t>(q)] += v * v / weight;
              }
            }
          });
        },
        [&](int s) {
          const std::vector<double>& part = parts[static_cast<std::size_t>(s)];
          for (int q = 0; q < mc; ++q) sums[static_cast<std::size_t>(q)] += part[static_cast<std::size_t>(q)];
          std::vector<double>().swap(parts[static_cast<std::size_t>(s)]);
        }, static_cast<double>(runs.length) * (r + static_cast<double>(mc) * maps.nq));
    for (int q = 0; q < mc; ++q) out(q0 + q) = maps.usable ? sums[static_cast<std::size_t>(q)] : not_a_number;
  }
}

namespace {

// trace, delta1 and delta2 of L = A B from the operator formed explicitly.
void dense_interpolated_statistics(fit_context& ctx, const operator_maps& maps, const operator_data& data, vec1<double> diagonal,
                                   double& trace, double& first_delta, double& second_delta) {
  const int n = maps.n, r = maps.rows();
  const std::size_t un = static_cast<std::size_t>(n), ur = static_cast<std::size_t>(r);
  const point_weights a = weights_at(ctx, maps, n, data.x);
  std::vector<double> store(un * un, 0.0);
  mat1<double> L(store.data(), n, n);
  const int items = (n + block_columns - 1) / block_columns;
  const int workers = worker_count(ctx, items, static_cast<double>(n) * (r + static_cast<double>(a.entries.size())));
  column_blocks blocks(workers);
  run_items(
      ctx, items, workers,
      [&](int item, int worker, fit_context&) {
        column_block& b = blocks.of(worker);
        b.columns.resize(ur * block_columns);
        const int first = 1 + item * block_columns, len = std::min(block_columns, n - first + 1);
        operator_columns(maps, data.x, data.weights, first, len, b.columns.data(), b.scratch);
        for (int l = 0; l < len; ++l) {
          const double* column = b.columns.data() + static_cast<std::size_t>(l) * ur;
          for (int i = 1; i <= n; ++i) {
            double v = 0.0;
            for (std::size_t e = a.start[static_cast<std::size_t>(i - 1)]; e < a.start[static_cast<std::size_t>(i)]; ++e)
              v += a.entries[e].weight * column[a.entries[e].row];
            L(i, first + l) = v;
          }
        }
      },
      [](int) {}, static_cast<double>(block_columns) * (static_cast<double>(n) * maps.nq / 4.0 + maps.nv));
  for (int i = 1; i <= n; ++i) diagonal(i) = L(i, i);
  dense_statistics(ctx, n, L, trace, first_delta, second_delta);
}

// Column c's part of the traces of F C H and (F H)^2: (F C(:, c))' H(:, c)
// and (F H(:, c))' (H F(:, c)), the matrices r x r column-major and
// symmetric F and H.
void product_column(const double* F, const double* C, const double* H, int r, int c, double* v, double* g, double* h,
                    double& fch, double& fhfh) {
  const std::size_t ur = static_cast<std::size_t>(r), uc = static_cast<std::size_t>(c);
  std::fill(v, v + ur, 0.0);
  std::fill(g, g + ur, 0.0);
  std::fill(h, h + ur, 0.0);
  for (std::size_t k = 0; k < ur; ++k) {
    const double ck = C[uc * ur + k], hk = H[uc * ur + k], fk = F[uc * ur + k];
    const double* fcol = F + k * ur;
    const double* hcol = H + k * ur;
    for (std::size_t i = 0; i < ur; ++i) {
      v[i] += fcol[i] * ck;
      g[i] += fcol[i] * hk;
      h[i] += hcol[i] * fk;
    }
  }
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < ur; ++i) {
    a += v[i] * H[uc * ur + i];
    b += g[i] * h[i];
  }
  fch = a;
  fhfh = b;
}

// Adds to C, F and H (r x r each, column-major; H its lower triangle) the
// terms of observations first..last of data: C += B(:, i) a_i', F += a_i
// a_i', H += B(:, i) B(:, i)'; diagonal(i) = a_i' B(:, i).
void product_run(const operator_maps& maps, const operator_data& data, int first_observation, int last_observation,
                 double* pc, double* pf, double* ph, vec1<double> diagonal, column_block& b) {
  const std::size_t ur = static_cast<std::size_t>(maps.rows());
  const int d = maps.d;
  const tree_view tree = maps.tree();
  b.columns.resize(ur * block_columns);
  double point[max_predictors];
  for_column_blocks(first_observation, last_observation, [&](int first, int len) {
    operator_columns(maps, data.x, data.weights, first, len, b.columns.data(), b.scratch);
    for (int l = 0; l < len; ++l) {
      const double* column = b.columns.data() + static_cast<std::size_t>(l) * ur;
      for (int j = 1; j <= d; ++j) point[j - 1] = data.x(first + l, j);
      surface_weights(maps, tree, vec1<const double>(point, d), b.weights, b.a);
      double diag = 0.0;
      for (const row_weight& t : b.a) {
        diag += t.weight * column[t.row];
        double* ccol = pc + static_cast<std::size_t>(t.row) * ur;
        for (std::size_t i = 0; i < ur; ++i) ccol[i] += column[i] * t.weight;
        double* fcol = pf + static_cast<std::size_t>(t.row) * ur;
        for (const row_weight& u : b.a) fcol[u.row] += u.weight * t.weight;
      }
      diagonal(first + l) = diag;
    }
    // H += the block's columns times their transposes (lower triangle).
    for (std::size_t c = 0; c < ur; ++c) {
      double* hcol = ph + c * ur;
      for (int l = 0; l < len; ++l) {
        const double* column = b.columns.data() + static_cast<std::size_t>(l) * ur;
        const double bc = column[c];
        if (bc == 0.0) continue;
        for (std::size_t i = c; i < ur; ++i) hcol[i] += column[i] * bc;
      }
    }
  });
}

}  // namespace

void product_part(const operator_maps& maps, const operator_data& data, int count, double* C, double* F, double* H,
                  vec1<double> diagonal) {
  column_block b;
  if (count > 0) product_run(maps, data, 1, count, C, F, H, diagonal, b);
}

void interpolated_statistics(fit_context& ctx, const operator_maps& maps, const operator_data& data, vec1<double> diagonal,
                             double& trace, double& first_delta, double& second_delta) {
  const int n = maps.n, r = maps.rows();
  if (!maps.usable) {
    for (int i = 1; i <= n; ++i) diagonal(i) = not_a_number;
    trace = first_delta = second_delta = not_a_number;
    return;
  }
  if (n <= r && n <= dense_operator_limit) {
    dense_interpolated_statistics(ctx, maps, data, diagonal, trace, first_delta, second_delta);
    return;
  }
  if (r > low_rank_limit) {
    request_too_large e;
    std::snprintf(e.text, sizeof e.text,
                  "exact statistics (delta1, delta2) under the interpolated surface: the tree's %d vertices give "
                  "r = %d rows of the operator's factors, above %d: their r x r products would need %.3g GB and "
                  "about %.3g operations (n r^2 + 6 r^3), and the n x n operator (n = %d, above r or above %d) "
                  "%.3g GB; use statistics \"approximate\" (README.md, Largest problems)",
                  maps.nv, r, low_rank_limit, gigabytes(3.0 * 8.0 * r * r),
                  static_cast<double>(n) * r * r + 6.0 * r * static_cast<double>(r) * r, n, dense_operator_limit,
                  gigabytes(8.0 * n * static_cast<double>(n)));
    throw e;
  }
  const std::size_t ur = static_cast<std::size_t>(r), rr = ur * ur;
  // Each run's part: C, F and H, r x r each.
  const observation_runs runs = runs_of(n, 3.0 * 8.0 * r * r);
  std::vector<std::vector<double>> parts(static_cast<std::size_t>(runs.count));
  const int workers = worker_count(ctx, runs.count, static_cast<double>(n) * r);
  column_blocks blocks(workers);
  std::vector<double> C(rr, 0.0), F(rr, 0.0), H(rr, 0.0);
  run_items(
      ctx, runs.count, workers,
      [&](int s, int worker, fit_context&) {
        column_block& b = blocks.of(worker);
        std::vector<double>& part = parts[static_cast<std::size_t>(s)];
        part.assign(3 * rr, 0.0);
        double* pc = part.data();
        double* pf = pc + rr;
        double* ph = pf + rr;
        product_run(maps, data, runs.first(s), runs.last(s, n), pc, pf, ph, diagonal, b);
      },
      [&](int s) {
        const std::vector<double>& part = parts[static_cast<std::size_t>(s)];
        for (std::size_t e = 0; e < rr; ++e) {
          C[e] += part[e];
          F[e] += part[rr + e];
          H[e] += part[2 * rr + e];
        }
        std::vector<double>().swap(parts[static_cast<std::size_t>(s)]);
      }, static_cast<double>(runs.length) * (r * static_cast<double>(r) / 4.0 + static_cast<double>(r) * maps.nq));
  double t = 0.0;
  for (int i = 1; i <= n; ++i) t += diagonal(i);
  trace = t;
  statistics_of_products(ctx, n, r, t, C, F, H, first_delta, second_delta);
}

void statistics_of_products(fit_context& ctx, int n, int r, double trace, const std::vector<double>& C, const std::vector<double>& F,
                            std::vector<double>& H, double& first_delta, double& second_delta) {
  const std::size_t ur = static_cast<std::size_t>(r);
  const double t = trace;
  for (std::size_t c = 0; c < ur; ++c)
    for (std::size_t i = c + 1; i < ur; ++i) H[i * ur + c] = H[c * ur + i];
  // The traces: trace(F H), trace(C^2) by elements, trace(F C H) and
  // trace((F H)^2) a column at a time.
  double fh = 0.0, cc = 0.0;
  for (std::size_t c = 0; c < ur; ++c)
    for (std::size_t i = 0; i < ur; ++i) {
      fh += F[c * ur + i] * H[c * ur + i];
      cc += C[c * ur + i] * C[i * ur + c];
    }
  std::vector<double> fch(ur), fhfh(ur);
  const int col_workers = worker_count(ctx, r, 6.0 * r * static_cast<double>(r));
  std::vector<std::vector<double>> vectors(static_cast<std::size_t>(col_workers), std::vector<double>(3 * ur));
  run_items(
      ctx, r, col_workers,
      [&](int c, int worker, fit_context&) {
        double* v = vectors[static_cast<std::size_t>(worker)].data();
        product_column(F.data(), C.data(), H.data(), r, c, v, v + ur, v + 2 * ur, fch[static_cast<std::size_t>(c)],
                       fhfh[static_cast<std::size_t>(c)]);
      },
      [](int) {}, 6.0 * r * static_cast<double>(r) / 4.0);
  double tfch = 0.0, tfhfh = 0.0;
  for (std::size_t c = 0; c < ur; ++c) {
    tfch += fch[c];
    tfhfh += fhfh[c];
  }
  // n - delta1 and n - delta2 are sums of terms of the size of the trace:
  // formed first, then taken from n.
  first_delta = n - (2.0 * t - fh);
  second_delta = n - (4.0 * t - 4.0 * fh - 2.0 * cc + 4.0 * tfch - tfhfh);
}

void check_dense_operator(int n, const char* what) {
  if (n <= dense_operator_limit) return;
  request_too_large e;
  std::snprintf(e.text, sizeof e.text,
                "delta2 under the %s surface needs the n x n operator: at n = %d that is %.3g GB and about %.3g "
                "operations; exact statistics there are had up to n = %d (README.md, Largest problems); use "
                "statistics \"approximate\"",
                what, n, gigabytes(8.0 * n * static_cast<double>(n)), static_cast<double>(n) * n * static_cast<double>(n),
                dense_operator_limit);
  throw e;
}

namespace {

// Tile edge of dense_statistics.
constexpr int tile = 64;

// The sum of the squares of the tile of M = N N' (N = L - I, column-major n
// x n) with rows i0.. and columns j0.. (tile x tile, cut at n): each entry
// summed over k in order.
double tile_squares(const double* N, int n, int i0, int j0, double* acc) {
  const std::size_t un = static_cast<std::size_t>(n);
  const int ni = std::min(tile, n - i0), nj = std::min(tile, n - j0);
  std::fill(acc, acc + tile * tile, 0.0);
  for (std::size_t k = 0; k < un; ++k) {
    const double* col = N + k * un;
    for (int b = 0; b < nj; ++b) {
      const double njk = col[static_cast<std::size_t>(j0 + b)];
      if (njk == 0.0) continue;
      double* a = acc + static_cast<std::size_t>(b) * tile;
      const double* ci = col + i0;
      for (int e = 0; e < ni; ++e) a[e] += ci[e] * njk;
    }
  }
  double sum = 0.0;
  for (int b = 0; b < nj; ++b)
    for (int e = 0; e < ni; ++e) {
      if (i0 == j0 && e < b) continue;  // a diagonal tile: its lower half, the diagonal once
      const double m = acc[static_cast<std::size_t>(b) * tile + static_cast<std::size_t>(e)];
      sum += (i0 == j0 && e == b ? 1.0 : 2.0) * m * m;
    }
  return sum;
}

}  // namespace

void dense_statistics(fit_context& ctx, int n, mat1<double> L, double& trace, double& first_delta, double& second_delta) {
  double t = 0.0;
  for (int i = 1; i <= n; ++i) t += L(i, i);
  for (int i = 1; i <= n; ++i) L(i, i) -= 1.0;
  const std::size_t un = static_cast<std::size_t>(n);
  double d1 = 0.0;
  for (std::size_t e = 0; e < un * un; ++e) d1 += L.p[e] * L.p[e];
  // delta2 = sum of the squares of M = N N': over the tiles at or below the
  // diagonal, the ones off it counted twice, the tiles' sums added in order.
  const int tiles = (n + tile - 1) / tile;
  std::vector<std::pair<int, int>> pairs;
  for (int jt = 0; jt < tiles; ++jt)
    for (int it = jt; it < tiles; ++it) pairs.emplace_back(it * tile, jt * tile);
  std::vector<double> sums(pairs.size(), 0.0);
  const int items = static_cast<int>(pairs.size());
  const int workers = worker_count(ctx, items, static_cast<double>(n) * n);
  std::vector<std::vector<double>> accs(static_cast<std::size_t>(workers));
  run_items(
      ctx, items, workers,
      [&](int item, int worker, fit_context&) {
        std::vector<double>& acc = accs[static_cast<std::size_t>(worker)];
        acc.resize(static_cast<std::size_t>(tile) * tile);
        const auto& pr = pairs[static_cast<std::size_t>(item)];
        sums[static_cast<std::size_t>(item)] = tile_squares(L.p, n, pr.first, pr.second, acc.data());
      },
      [](int) {}, static_cast<double>(tile) * tile * n / 4.0);
  double d2 = 0.0;
  for (double s : sums) d2 += s;
  trace = t;
  first_delta = d1;
  second_delta = d2;
}

}  // namespace quarvel
