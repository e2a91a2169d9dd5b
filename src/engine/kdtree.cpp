// Bounding box, cell splitting and shared vertices of the k-d tree.
#include "engine/kdtree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/blocks.h"
#include "engine/context.h"
#include "engine/machine.h"
#include "engine/nearest.h"
#include "engine/parallel.h"
#include "engine/select.h"
#include "engine/workspace.h"
#include "linalg/blas.h"

namespace quarvel {

namespace {

// The largest double, fetched once: the starting minimum of the range scans.
double largest_double() {
  static const double big = d1mach(2);
  return big;
}

// The smallest and largest value of predictor k over the observations
// first..last of the permutation (the largest double and its negative when
// there are none).
void predictor_bounds(int first, int last, int k, mat1<const double> x, vec1<const int> permutation, double& lo,
                      double& hi) {
  const double big = largest_double();
  lo = big;
  hi = -big;
  for (int s = first; s <= last; ++s) {
    const double v = x(permutation(s), k);
    if (v < lo) lo = v;
    if (hi < v) hi = v;
  }
}

// The lowest and highest value of predictor j over blocks 0..blocks-1 of
// observations from the blocks' own extremes (block b's lowest values of
// predictors 1..dims at ranges[2 b dims ..], its highest after them), taken
// over the blocks in order.  blocks >= 1.
void bounds_over_blocks(const std::vector<double>& ranges, int blocks, int dims, int j, double& lo, double& hi) {
  const std::size_t ud = static_cast<std::size_t>(dims), uj = static_cast<std::size_t>(j - 1);
  lo = ranges[uj];
  hi = ranges[ud + uj];
  for (int b = 1; b < blocks; ++b) {
    const double* range = ranges.data() + static_cast<std::size_t>(b) * 2 * ud;
    if (range[uj] < lo) lo = range[uj];
    if (hi < range[ud + uj]) hi = range[ud + uj];
  }
}

// Whether observation a precedes observation b in the order of their
// coordinates 1..d (the first that differs decides).
bool coordinates_before(mat1<const double> x, int d, int a, int b) {
  for (int j = 1; j <= d; ++j) {
    if (x(a, j) < x(b, j)) return true;
    if (x(b, j) < x(a, j)) return false;
  }
  return false;
}

// The observations of a cell, positions l..u of the permutation, and the
// cell's bounds lo < hi along the predictor k it is cut in.
struct cell_extent {
  int l = 0, u = 0, k = 0;
  double lo = 0.0, hi = 0.0;
};

// The cut of a cell whose median t along k is tied with other observations
// of the cell or lies on one of the cell's bounds lo < hi: the observations
// are split by their values alone, so that the children do not depend on
// the order in which the rows arrived.  The cut value c is t, or, when t is
// a bound, the nearest value of the cell on the inside of it.  The lower
// child takes the observations below c and one at c (the first in the order
// of coordinates), the upper child the others; when that leaves the upper
// child empty, the one at c goes up as well.  On success positions l..m of
// permutation hold the lower child, m+1..u the upper, and t is set to c.
// Returns false when no value of the cell cuts it strictly inside its bounds
// into two nonempty children (the cell stays a leaf).
bool tied_cut(const cell_extent& cell, int d, mat1<const double> x, vec1<int> permutation, int& m, double& t) {
  const int l = cell.l, u = cell.u, k = cell.k;
  const double lo = cell.lo, hi = cell.hi;
  double c = t;
  if (t == lo || t == hi) {
    bool found = false;
    for (int s = l; s <= u; ++s) {
      const double v = x(permutation(s), k);
      const bool inside = t == lo ? v > t : v < t;
      if (inside && (!found || (t == lo ? v < c : v > c))) {
        c = v;
        found = true;
      }
    }
    if (!found) return false;
  }
  if (!(lo < c && c < hi)) return false;
  // Observations below c to the front.
  int below = l;
  for (int s = l; s <= u; ++s) {
    if (x(permutation(s), k) < c) {
      const int w = permutation(s);
      permutation(s) = permutation(below);
      permutation(below) = w;
      ++below;
    }
  }
  // The first observation at c in the order of coordinates next.
  int first_at_c = 0;
  for (int s = below; s <= u; ++s) {
    const int obs = permutation(s);
    if (x(obs, k) == c && (first_at_c == 0 || coordinates_before(x, d, obs, permutation(first_at_c)))) first_at_c = s;
  }
  if (first_at_c == 0) return false;
  const int w = permutation(first_at_c);
  permutation(first_at_c) = permutation(below);
  permutation(below) = w;
  m = below;
  // Nothing above c: the lower child ends before it.
  if (m == u) m = below - 1;
  if (m < l || m >= u) return false;
  t = c;
  return true;
}

}  // namespace

double box_margin(double lo, double hi) {
  const double width = hi - lo;
  const double floor_width = 1e-10 * std::fmax(std::fabs(lo), std::fabs(hi)) + 1e-300;
  return 0.005 * (width > floor_width ? width : floor_width);
}

// A range whose values are all equal is widened by a tiny multiple of its
// magnitude instead of its width.  The ranges are taken by blocks of
// observations on the call's threads, then over the blocks in order: the
// same bounds (a bound of 0 may come out as -0 or +0, which gives the same
// corners).
void box_corners(fit_context& ctx, int d, int n, int nq, mat1<const double> x, mat1<double> vertex_coord) {
  const double big = largest_double();
  const std::size_t un = n > 0 ? static_cast<std::size_t>(n) : 0, ud = static_cast<std::size_t>(d > 0 ? d : 0);
  const int blocks = block_count(ctx, un * ud);
  std::vector<double> ranges(static_cast<std::size_t>(blocks) * 2 * ud);
  for_blocks(ctx, un, blocks, [&](int block, std::size_t begin, std::size_t end) {
    double* range = ranges.data() + static_cast<std::size_t>(block) * 2 * ud;
    for (int k = 1; k <= d; ++k) {
      double lo = big;
      double hi = -big;
      for (std::size_t i = begin + 1; i <= end; ++i) {
        const double v = x(static_cast<index_t>(i), k);
        if (v < lo) lo = v;
        if (hi < v) hi = v;
      }
      range[k - 1] = lo;
      range[ud + static_cast<std::size_t>(k - 1)] = hi;
    }
  });
  for (int k = 1; k <= d; ++k) {
    double lo = 0.0, hi = 0.0;
    bounds_over_blocks(ranges, blocks, d, k, lo, hi);
    const double margin = box_margin(lo, hi);
    vertex_coord(1, k) = lo - margin;
    vertex_coord(nq, k) = hi + margin;
  }
  // The other corners take the lower or upper bound by the bits of q - 1.
  for (int q = 2; q <= nq - 1; ++q) {
    int j = q - 1;
    for (int k = 1; k <= d; ++k) {
      vertex_coord(q, k) = j % 2 == 0 ? vertex_coord(1, k) : vertex_coord(nq, k);
      j = j / 2;
    }
  }
}

void cell_spread(int first, int last, int dims, mat1<const double> x, vec1<const int> permutation,
                 vec1<double> spread) {
  for (int k = 1; k <= dims; ++k) {
    double lo = 0.0, hi = 0.0;
    predictor_bounds(first, last, k, x, permutation, lo, hi);
    spread(k) = hi - lo;
  }
}

// The corners are read as corner(i, b, j), q = i + b * below + (j - 1) * 2 * below,
// with b the bit of predictor k.  For every (i, j), i outer, the vertex at
// the parent's corner (i, 0, j) moved to t in predictor k is looked up among
// the vertices that existed before the cut (exact equality in every
// coordinate) and reused, or else appended.  A vertex that does not fit
// is not written: 180 is reported once per call, and the children keep the
// parent's corners (i, 1, j) and (i, 0, j) in its place, so that every corner
// still names an existing vertex.
int split_cell_vertices(diagnostics& log, const engine_views& tree, const cell_cut& cut, int& vertex_count) {
  const int d = tree.d, vertex_capacity = tree.vertex_capacity, cell = cut.cell, k = cut.k;
  const double t = cut.t;
  const mat1<double> vertex_coord = tree.vertex_coord;
  const vec1<int> vertex_origin = tree.vertex_origin;
  const int below = int_power(2, k - 1), above = int_power(2, d - k);
  const vec1<const int> parent_corners = tree.cell_vertex.col(cell);
  const vec1<int> lower_corners = tree.cell_vertex.col(tree.lower_child(cell)),
                  upper_corners = tree.cell_vertex.col(tree.upper_child(cell));
  const int nv0 = vertex_count;
  int added = nv0;
  int refused = 0;
  const index_t room = vertex_capacity < vertex_coord.ld ? vertex_capacity : vertex_coord.ld;
  const bool record_origin = vertex_origin.size() >= 1 && vertex_origin(1) >= 0;
  for (int i = 1; i <= below; ++i) {
    for (int j = 1; j <= above; ++j) {
      const int q0 = i + (j - 1) * 2 * below;
      const int q1 = q0 + below;
      const int from = parent_corners(q0);
      // The candidate has the coordinates of vertex `from`, with t in k.
      auto candidate = [&](int c) { return c == k ? t : vertex_coord(from, c); };
      int used = 0;
      for (int w = 1; w <= nv0 && used == 0; ++w) {
        int c = 1;
        while (c <= d && vertex_coord(w, c) == candidate(c)) c = c + 1;
        if (c > d) used = w;
      }
      int lower_top = used;
      int upper_bottom = used;
      if (used == 0) {
        if (added + 1 <= room) {
          added = added + 1;
          for (int c = 1; c <= d; ++c) vertex_coord(added, c) = candidate(c);
          if (record_origin && added <= vertex_origin.size()) vertex_origin(added) = cell;
          lower_top = added;
          upper_bottom = added;
        } else {
          if (refused == 0) log.error(engine_code::vertex_table_full);
          refused = refused + 1;
          lower_top = parent_corners(q1);
          upper_bottom = from;
        }
      }
      lower_corners(q0) = from;
      lower_corners(q1) = lower_top;
      upper_corners(q0) = upper_bottom;
      upper_corners(q1) = parent_corners(q1);
    }
  }
  vertex_count = added;
  return refused;
}

namespace {

// How a cell is cut: at x_k = t with the lower child at positions l..m of
// the permutation, or not at all (leaf).
struct cut_choice {
  bool leaf = true;
  int k = 0;
  int m = 0;
  double t = 0.0;
};

// An observation that stands apart from the rest of a cell that is small
// enough to stay a leaf: along some cut predictor k, the cell's largest (or
// smallest) value lies more than isolation_ratio times the spread of the
// other values away from them (and those hold two values at least).  The
// cubic blend over such a leaf would carry the slope at its vertex by the
// rest across the whole gap to the far observation (an order-1 cluster and
// one value of 1e10: a fitted value of order 1e5 there).  The leaf is cut
// at the far value instead, so that a vertex of the tree lies on it: the
// surface there is the local fit there.  Such a cut puts the observations
// at the far value on the side of the cut away from the rest (on the cut,
// a point is interpolated in the cell above it), the others on the other
// side.  A cut value on a bound of the cell is no cut: the cell stays a
// leaf.  No cell of data without such a gap meets the test, so their trees
// are the ones the medians alone give.
constexpr double isolation_ratio = 0x1p20;

cut_choice isolated_cut(const engine_views& tree, mat1<const double> x, int dims, int p, int l, int u) {
  cut_choice c;
  if (u - l + 1 < 3) return c;
  const vec1<int> permutation = tree.permutation;
  // Per predictor, in one pass: the two largest and the two smallest
  // distinct values.
  const double infinity = std::numeric_limits<double>::infinity();
  double hi[max_predictors], below_hi[max_predictors], lo[max_predictors], above_lo[max_predictors];
  for (int k = 0; k < dims; ++k) hi[k] = below_hi[k] = -infinity, lo[k] = above_lo[k] = infinity;
  for (int s = l; s <= u; ++s) {
    const int i = permutation(s);
    for (int k = 0; k < dims; ++k) {
      const double v = x(i, k + 1);
      if (v > hi[k]) {
        below_hi[k] = hi[k];
        hi[k] = v;
      } else if (v < hi[k] && v > below_hi[k]) {
        below_hi[k] = v;
      }
      if (v < lo[k]) {
        above_lo[k] = lo[k];
        lo[k] = v;
      } else if (v > lo[k] && v < above_lo[k]) {
        above_lo[k] = v;
      }
    }
  }
  for (int k = 1; k <= dims; ++k) {
    const double top = hi[k - 1], next_top = below_hi[k - 1], bottom = lo[k - 1], next_bottom = above_lo[k - 1];
    // Three distinct values at least: the far one and two of the rest.
    if (!(next_top > bottom)) continue;
    const double cell_lo = tree.vertex_coord(tree.cell_vertex(1, p), k);
    const double cell_hi = tree.vertex_coord(tree.cell_vertex(tree.nq, p), k);
    bool upper = false;
    if (top - next_top > isolation_ratio * (next_top - bottom) && top != cell_lo && top != cell_hi) {
      upper = true;
    } else if (!(next_bottom - bottom > isolation_ratio * (top - next_bottom) && bottom != cell_lo &&
                 bottom != cell_hi)) {
      continue;
    }
    // The far observations to one end of the range, in position order on
    // each side.
    const double t = upper ? top : bottom;
    int m = l - 1;
    for (int s = l; s <= u; ++s) {
      const double v = x(permutation(s), k);
      if (upper ? v < t : v == t) {
        ++m;
        std::swap(permutation(m), permutation(s));
      }
    }
    c.leaf = false;
    c.k = k;
    c.m = m;
    c.t = t;
    return c;
  }
  return c;
}

// Cells are cut with their passes split over a section team (split_cut) in
// blocks of cut_block positions.
constexpr int cut_block = 16384;

// The cut split_cut finds: the predictor k of the cell's largest spread, its
// median t, and the counts of the cell's observations below and equal to t.
struct split_median {
  int k = 0;
  double t = 0.0;
  int below = 0, equal = 0;
};

// The work arrays of split_cut, grown on demand: the cell's keys in
// permutation order, the selection's candidates and counts, the blocks'
// ranges and counts, and a copy of the cell's permutation.
struct split_cut_work {
  key_buffer keys, candidates;
  std::vector<double> ranges;
  std::vector<int> counts, block_counts;
  std::vector<int, mapped_allocator<int>> positions;
};

// cell_spread and the median of the widest predictor of choose_cut for the
// observations l..u of the permutation, with the passes over them split
// by blocks over the threads of `team`: the spread, the predictor k, the
// median t (the same numbers as by select_smallest), and the cell's
// observations rearranged as those below t, those equal to it, those above
// it, each in permutation order; below and equal count the first two.
split_median split_cut(mat1<const double> x, int dims, int l, int u, vec1<int> permutation, section_team& team,
                       split_cut_work& w, vec1<double> spread) {
  split_median found;
  int& k = found.k;
  double& t = found.t;
  int& below = found.below;
  int& equal = found.equal;
  const int count = u - l + 1;
  const fixed_blocks cell{l, u, cut_block};
  const int blocks = cell.count();
  // The spread: each block's range per predictor, then the extremes of
  // the blocks' ranges (the same numbers in any order).
  const std::size_t ud = static_cast<std::size_t>(dims);
  w.ranges.resize(static_cast<std::size_t>(blocks) * 2 * ud);
  team.run(blocks, [&](int b) {
    double* range = w.ranges.data() + static_cast<std::size_t>(b) * 2 * ud;
    for (int j = 1; j <= dims; ++j)
      predictor_bounds(cell.first_of(b), cell.last_of(b), j, x, permutation, range[j - 1],
                       range[ud + static_cast<std::size_t>(j - 1)]);
  });
  for (int j = 1; j <= dims; ++j) {
    double lo = 0.0, hi = 0.0;
    bounds_over_blocks(w.ranges, blocks, dims, j, lo, hi);
    spread(j) = hi - lo;
  }
  k = blas::idamax(dims, spread.at(1), 1);
  // The median: the (m - l + 1)-th smallest key, m = (l + u) / 2.
  w.keys.resize(static_cast<std::size_t>(count));
  team.run(blocks, [&](int b) {
    for (int s = cell.first_of(b); s <= cell.last_of(b); ++s) w.keys[static_cast<std::size_t>(s - l)] = x(permutation(s), k);
  });
  const vec1<const double> keys(w.keys.data(), count);
  t = kth_smallest_split(count, (l + u) / 2 - l + 1, keys, w.candidates, w.counts, team);
  // The three-way arrangement: each block counts its keys below and equal
  // to t, then copies its positions to their running offsets, in block
  // order; the copy goes back to the permutation.
  w.block_counts.assign(static_cast<std::size_t>(2 * blocks), 0);
  team.run(blocks, [&](int b) {
    int lower = 0, same = 0;
    for (int s = cell.first_of(b); s <= cell.last_of(b); ++s) {
      const double v = keys(s - l + 1);
      lower += v < t ? 1 : 0;
      same += v == t ? 1 : 0;
    }
    w.block_counts[static_cast<std::size_t>(2 * b)] = lower;
    w.block_counts[static_cast<std::size_t>(2 * b + 1)] = same;
  });
  below = 0;
  equal = 0;
  for (int b = 0; b < blocks; ++b) {
    below += w.block_counts[static_cast<std::size_t>(2 * b)];
    equal += w.block_counts[static_cast<std::size_t>(2 * b + 1)];
  }
  // Running offsets: of the keys below in the first part, of the equal ones
  // after all below, of the ones above after all equal.
  w.counts.assign(static_cast<std::size_t>(3 * blocks), 0);
  int lower_at = 0, same_at = below, upper_at = below + equal;
  for (int b = 0; b < blocks; ++b) {
    const int lower = w.block_counts[static_cast<std::size_t>(2 * b)];
    const int same = w.block_counts[static_cast<std::size_t>(2 * b + 1)];
    w.counts[static_cast<std::size_t>(3 * b)] = lower_at;
    w.counts[static_cast<std::size_t>(3 * b + 1)] = same_at;
    w.counts[static_cast<std::size_t>(3 * b + 2)] = upper_at;
    lower_at += lower;
    same_at += same;
    upper_at += cell.last_of(b) - cell.first_of(b) + 1 - lower - same;
  }
  w.positions.resize(static_cast<std::size_t>(count));
  team.run(blocks, [&](int b) {
    int at[3] = {w.counts[static_cast<std::size_t>(3 * b)], w.counts[static_cast<std::size_t>(3 * b + 1)],
                 w.counts[static_cast<std::size_t>(3 * b + 2)]};
    for (int s = cell.first_of(b); s <= cell.last_of(b); ++s) {
      const double v = keys(s - l + 1);
      const int part = v < t ? 0 : v == t ? 1 : 2;
      w.positions[static_cast<std::size_t>(at[part]++)] = permutation(s);
    }
  });
  team.run(blocks, [&](int b) {
    for (int s = cell.first_of(b); s <= cell.last_of(b); ++s) permutation(s) = w.positions[static_cast<std::size_t>(s - l)];
  });
  return found;
}

// A section team and split_cut's work arrays: the cells of a round cut one at
// a time, each by all the team.
struct team_cut {
  section_team& team;
  split_cut_work& work;
};

// The cut of cell p, observations l..u of the permutation (held in its
// child slots until it is cut), when its size and
// diameter call for one and room_for_cut() (asked only then) says the tables
// can take its children: the median of its widest cut predictor (the first
// one on ties), or the cut by value when other observations of the cell
// equal the median or the median lies on a bound of the cell.  Rearranges
// positions l..u of the permutation; reads the tree's vertices; counts the
// comparisons of its selection in ctx.  On a team (not null) a cell of
// ctx's split_cut_observations or more is cut by split_cut: the same cut
// and children, arranged otherwise inside them (which no later cut depends
// on: each is made by value).
template <class Room>
cut_choice choose_cut(fit_context& ctx, const engine_views& tree, mat1<const double> x, const split_request& request,
                      int dims, int p, Room&& room_for_cut, const team_cut* on_team = nullptr) {
  const int l = tree.lower_child(p), u = tree.upper_child(p);
  const int nq = tree.nq;
  const vec1<int> permutation = tree.permutation;
  const mat1<int> cell_vertex = tree.cell_vertex;
  const mat1<double> vertex_coord = tree.vertex_coord;
  double edge[max_predictors] = {};
  double spread_store[max_predictors];
  const vec1<double> spread(spread_store, max_predictors);
  cut_choice c;
  // Diameter of the cell over the cut predictors.
  const int lo_v = cell_vertex(1, p);
  const int hi_v = cell_vertex(nq, p);
  for (int k = 1; k <= dims; ++k) edge[k - 1] = vertex_coord(hi_v, k) - vertex_coord(lo_v, k);
  const double diam = blas::dnrm2(dims, edge, 1);
  if (diam <= request.diameter_floor || dims < 1 || !room_for_cut()) return c;
  if (u - l + 1 <= request.leaf_size) return isolated_cut(tree, x, dims, p, l, u);
  // The cut at the median t (position m) along k; tied (other observations
  // of the cell equal t) or a median on a bound of the cell cuts by value,
  // unless no such cut exists (then the cell stays a leaf).
  const auto cut_at = [&](int k, int m, double t, bool tied) {
    const double lo = vertex_coord(lo_v, k);
    const double hi = vertex_coord(hi_v, k);
    if ((tied || t == lo || t == hi) && !tied_cut(cell_extent{l, u, k, lo, hi}, tree.d, x, permutation, m, t))
      return c;
    c.leaf = false;
    c.k = k;
    c.m = m;
    c.t = t;
    return c;
  };
  // One cut predictor whose values already run in ascending order over
  // the cell (observations sorted by it): the median is the middle one,
  // found without a selection, and the cell keeps its order (its children
  // too).  The same cut as below: the spread is the last value less the
  // first, and another observation equal to the median lies beside it.
  if (dims == 1) {
    bool ascending = true;
    for (int s = l + 1; s <= u && ascending; ++s) ascending = x(permutation(s - 1), 1) <= x(permutation(s), 1);
    if (ascending) {
      const int m = (l + u) / 2;
      const double t = x(permutation(m), 1);
      const bool tied = t == vertex_coord(lo_v, 1) || t == vertex_coord(hi_v, 1) ||
                        (m > l && x(permutation(m - 1), 1) == t) || (m < u && x(permutation(m + 1), 1) == t);
      return cut_at(1, m, t, tied);
    }
  }
  if (on_team != nullptr && u - l + 1 >= ctx.thresholds.split_cut_observations) {
    const split_median found = split_cut(x, dims, l, u, permutation, on_team->team, on_team->work, spread);
    // Without ties the median is at l + below, as the selection leaves it.
    return cut_at(found.k, l + found.below, found.t, found.equal > 1);
  }
  cell_spread(l, u, dims, x, permutation, spread);
  const int k = blas::idamax(dims, spread.at(1), 1);
  int m = (l + u) / 2;
  const vec1<const double> keys = x.col(k);
  ctx.select_comparisons += select_smallest(l, u, m, 1, keys, permutation);
  // Step back over observations equal to the median, never below l.
  while (m > l && x(permutation(m - 1), k) == x(permutation(m), k)) m = m - 1;
  const double t = x(permutation(m), k);
  // Ties with the median are split by value (which of them the selection
  // left below the median depends on the order of the rows), and a median
  // on a bound cuts at the next value inside.
  bool tied = t == vertex_coord(lo_v, k) || t == vertex_coord(hi_v, k);
  for (int s = l; s <= u && !tied; ++s) tied = s != m && x(permutation(s), k) == t;
  return cut_at(k, m, t, tied);
}

}  // namespace

// The cells wait in a queue, each cut appending its two children.  The cells
// waiting when the first of them comes up form a round: their observations
// are disjoint ranges of the permutation and their corners exist, so their
// medians may be found on several threads when the tables have room for
// every cell of the round to be cut (then no cut of the round can make a
// later one a leaf for want of room).  The cuts are then entered, their
// children and vertices numbered, on the caller's thread in queue order:
// the tree is the same as when the cells are taken one at a time.
void split_cells(fit_context& ctx, const engine_views& tree, mat1<const double> x, const split_request& request,
                 int& vertex_count, int& cell_count) {
  const int d = tree.d, nq = tree.nq, cell_capacity = tree.cell_capacity, vertex_capacity = tree.vertex_capacity;
  const vec1<int> split_dim = tree.split_dim, lower_child = tree.lower_child, upper_child = tree.upper_child;
  const vec1<double> split_value = tree.split_value;
  // The per-predictor scratch holds max_predictors entries; the cut
  // predictors are among the d predictors.
  int dims = request.distance_dims < d ? request.distance_dims : d;
  if (dims > max_predictors) dims = max_predictors;

  // Enters the choice for cell p: its split and children, or a leaf.
  auto enter = [&](int p, const cut_choice& c) {
    if (c.leaf) {
      split_dim(p) = 0;
      return;
    }
    const int l = lower_child(p), u = upper_child(p);
    split_dim(p) = c.k;
    split_value(p) = c.t;
    cell_count = cell_count + 1;
    lower_child(p) = cell_count;
    lower_child(cell_count) = l;
    upper_child(cell_count) = c.m;
    cell_count = cell_count + 1;
    upper_child(p) = cell_count;
    lower_child(cell_count) = c.m + 1;
    upper_child(cell_count) = u;
    split_cell_vertices(ctx.log, tree, cell_cut{p, c.k, c.t}, vertex_count);
    progress_count(ctx, cut_progress_work * (u - l + 1));
  };
  // Whether the tables can take two more cells and nq / 2 more vertices.
  auto room = [&] {
    return !(cell_capacity < cell_count + 2 ||
             static_cast<double>(vertex_capacity) < static_cast<double>(vertex_count) + nq / 2.0);
  };

  // The root's range; a cell's range sits in its child slots until it is cut.
  lower_child(1) = request.first;
  upper_child(1) = request.last;
  int p = 1;
  while (p <= cell_count) {
    const int round_end = cell_count;
    const int round = round_end - p + 1;
    double observations = 0.0;
    for (int c = p; c <= round_end; ++c) observations += upper_child(c) - lower_child(c) + 1;
    // Room for every cell of the round: before its last cell is entered at
    // most 2 (round - 1) cells and (round - 1) nq / 2 vertices are added.
    const bool room_for_round =
        static_cast<double>(cell_capacity) >= static_cast<double>(cell_count) + 2.0 * round &&
        static_cast<double>(vertex_capacity) >= static_cast<double>(vertex_count) + round * (nq / 2.0);
    // A round of fewer cells than half the threads (the first rounds) with
    // a cell of the thresholds' split_cut_observations or more takes its
    // cells one at a time, each large one cut by all the threads.
    const int budget = worker_budget(ctx, observations);
    const int workers = room_for_round ? worker_count(ctx, round, observations) : 1;
    bool large_cell = false;
    for (int c = p; c <= round_end; ++c)
      large_cell |= upper_child(c) - lower_child(c) + 1 >= ctx.thresholds.split_cut_observations;
    if (budget > 1 && 2 * round <= budget && large_cell) {
      split_cut_work work;
      with_section_team(ctx, budget, [&](section_team& team) {
        const team_cut on_team{team, work};
        for (int c = p; c <= round_end; ++c) enter(c, choose_cut(ctx, tree, x, request, dims, c, room, &on_team));
      });
    } else if (workers > 1) {
      std::vector<cut_choice> choices(static_cast<std::size_t>(round));
      run_items(
          ctx, round, workers,
          [&](int item, int, fit_context& item_ctx) {
            const int c = p + item;
            choices[static_cast<std::size_t>(item)] =
                choose_cut(item_ctx, tree, x, request, dims, c, [] { return true; });
          },
          [](int) {}, 0.0);  // the cuts count their progress as they are entered
      for (int item = 0; item < round; ++item) enter(p + item, choices[static_cast<std::size_t>(item)]);
    } else {
      for (int c = p; c <= round_end; ++c)
        enter(c, choose_cut(ctx, tree, x, request, dims, c, room));
    }
    p = round_end + 1;
  }
}

}  // namespace quarvel
