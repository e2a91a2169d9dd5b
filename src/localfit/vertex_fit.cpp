#include "localfit/vertex_fit.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "engine/interpolate.h"
#include "engine/kdtree_layout.h"
#include "engine/machine.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "engine/zeroed_array.h"
#include "linalg/blas.h"
#include "linalg/qr.h"
#include "localfit/blocked_fit.h"
#include "localfit/local_fit.h"
#include "localfit/vertex_fit_internal.h"

namespace quarvel {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Derivatives of the coefficients 0..rows of the last local fit with respect
// to the response at neighbour position l, one response at a time
// (Qt of the unit response, then V Sigma+ Ut).  store(t, value) receives
// them; coefficients past the design are 0.  Reads the factored design and
// the root weights of `work`; overwrites its weighted_response (k) and
// scratch.rotated_coefficients.
template <class Store>
void response_derivatives(int l, int rows, int k, int term_count, fit_scratch& scratch, const local_work& work,
                          Store&& store) {
  const vec1<double> design = work.design, weighted_response = work.weighted_response;
  const vec1<const double> neighbour_weight = work.neighbour_weight;
  // Step 1: the weighted unit response.
  for (int i = 1; i <= k; ++i) weighted_response(i) = 0.0;
  weighted_response(l) = neighbour_weight(l);
  // Step 2: rotate it by Qt in place.
  int status = 0;
  qr_outputs rotated;
  rotated.qt_y = weighted_response.p;
  qr_apply(qr_factors{design.p, k, k, scratch.qr_auxiliary}, term_count, weighted_response.p, rotated, qr_task_qt_y,
           status);
  // Step 3: the rotated coefficients of the pseudoinverse.
  pseudoinverse_solve(term_count, weighted_response, scratch);
  // Step 4: back to the coefficients.
  coefficients_from_rotated(rows, term_count, scratch, store);
}

// Derivatives of the coefficients 0..rows of the last local fit with respect
// to every response of the neighbourhood, one singular direction at a time
// (Q of the left vector, weighted and inverted, times the right vector).
// add(t, l, value) accumulates the contribution to coefficient t and
// neighbour l; coefficients past the design receive nothing.  Reads the
// factored design and the root weights of `work`; overwrites its
// weighted_response (k).
template <class Add>
void neighbourhood_derivatives(int rows, int k, int term_count, fit_scratch& scratch, const local_work& work,
                               Add&& add) {
  const vec1<double> design = work.design, weighted_response = work.weighted_response;
  const vec1<const double> neighbour_weight = work.neighbour_weight;
  mat1<const double> u(scratch.left_vectors, max_terms, max_terms);
  mat1<const double> v(scratch.right_vectors, max_terms, max_terms);
  vec1<const double> sigma(scratch.singular_values, max_terms);
  const int last_row = rows + 1 <= term_count ? rows : term_count - 1;
  for (int j = 1; j <= term_count; ++j) {
    // Step 1: the left singular vector, padded with zeros.
    for (int i = 1; i <= k; ++i) weighted_response(i) = 0.0;
    for (int i = 1; i <= term_count; ++i) weighted_response(i) = u(i, j);
    // Step 2: apply Q in place.
    int status = 0;
    qr_outputs rotated;
    rotated.q_y = weighted_response.p;
    qr_apply(qr_factors{design.p, k, k, scratch.qr_auxiliary}, term_count, weighted_response.p, rotated, qr_task_q_y,
             status);
    // Step 3: the inverted singular value and the root weights.
    const double c = sigma(j) > scratch.pseudoinverse_tolerance ? 1.0 / sigma(j) : 0.0;
    for (int l = 1; l <= k; ++l) weighted_response(l) = c * neighbour_weight(l) * weighted_response(l);
    // Step 4: accumulate into every wanted coefficient.
    for (int l = 1; l <= k; ++l)
      for (int t = 0; t <= last_row; ++t) add(t, l, v(t + 1, j) * weighted_response(l));
  }
}

// Position of operator_value(t, i, l) in its flat (d + 1) x V x k array.
inline index_t operator_slot(int t, int i, int l, int d, int vertex_capacity) {
  return 1 + t + static_cast<index_t>(d + 1) * ((i - 1) + static_cast<index_t>(vertex_capacity) * (l - 1));
}

void fill(vec1<double> a, double value) {
  for (index_t i = 1; i <= a.size(); ++i) a(i) = value;
}

// Groups the observations by the leaf in which the surface is evaluated at
// them (evaluation_cell).  A point on a cut lies in the leaf below it by the
// build's permutation but is interpolated in the leaf above, whose corners
// need not be those of the leaf below from three predictors on.  A point
// whose descent stops in an inner cell (a tree deeper than the descent
// allows) stays with its leaf of the permutation.  On return the
// observations of cell c are order(start(c)..start(c + 1) - 1), in
// permutation order (start has cell_count + 1 entries).
void group_by_evaluation_leaf(const engine_views& tree, mat1<const double> x, vec1<double> coordinates,
                              vec1<int> order, vec1<int> start) {
  const int n = tree.n, d = tree.d, cell_count = tree.nc;
  const vec1<const int> permutation = tree.permutation, split_dim = tree.split_dim, lower_child = tree.lower_child,
                        upper_child = tree.upper_child;
  const vec1<const double> split_value = tree.split_value;
  // cell_of[s]: the evaluation leaf of the observation at position s; the
  // number of observations of cell c is counted in start(c + 1).
  std::vector<int> cell_of(static_cast<std::size_t>(n) + 1, 0);
  for (int c = 1; c <= cell_count + 1; ++c) start(c) = 0;
  for (int c = 1; c <= cell_count; ++c) {
    if (split_dim(c) != 0) continue;
    for (int s = lower_child(c); s <= upper_child(c); ++s) {
      for (int j = 1; j <= d; ++j) coordinates(j) = x(permutation(s), j);
      int e = evaluation_cell(coordinates, split_dim, split_value, lower_child, upper_child);
      if (split_dim(e) != 0) e = c;
      cell_of[static_cast<std::size_t>(s)] = e;
      start(e + 1) += 1;
    }
  }
  start(1) = 1;
  for (int c = 2; c <= cell_count + 1; ++c) start(c) += start(c - 1);
  std::vector<int> next(static_cast<std::size_t>(cell_count) + 1, 0);
  for (int c = 1; c <= cell_count; ++c) next[static_cast<std::size_t>(c)] = start(c);
  for (int s = 1; s <= n; ++s) {
    const int e = cell_of[static_cast<std::size_t>(s)];
    if (e >= 1) order(next[static_cast<std::size_t>(e)]++) = permutation(s);
  }
}


// The work arrays of the local fits one thread makes for a parallel section:
// as the engine vectors give them to the caller's fits, but private.
struct fit_arrays {
  // Fresh pages (zeros without a pass of writes): the arrays are tens of
  // megabytes each for a large n, and one set is made per thread.
  zeroed_array<double> distance;           // n
  zeroed_array<int> neighbour_order;       // n
  zeroed_array<double> weighted_response;  // k
  zeroed_array<double> design;             // as the engine's design
  zeroed_array<double> neighbour_weight;   // k
  std::vector<double> point;               // d
  fit_scratch scratch;
  blocked_fit_work blocks;

  fit_arrays(int n, int k, int d, index_t design_size)
      : distance(static_cast<std::size_t>(n), zeroed_array<double>::whole),
        neighbour_order(static_cast<std::size_t>(n)),
        weighted_response(static_cast<std::size_t>(k)),
        design(static_cast<std::size_t>(design_size)),
        neighbour_weight(static_cast<std::size_t>(k)),
        point(static_cast<std::size_t>(d > 0 ? d : 1)) {
    scratch.chained_selection = false;
    scratch.deferred_accounting = true;
  }
  local_work work(int n, int k) {
    return local_work{vec1<int>(neighbour_order.data(), n), vec1<double>(distance.data(), n),
                      vec1<double>(weighted_response.data(), k),
                      vec1<double>(design.data(), static_cast<index_t>(design.size())),
                      vec1<double>(neighbour_weight.data(), k)};
  }
};

// One set of fit_arrays per thread of a parallel section, each made by the
// thread that uses it (so that its pages are that thread's).
class fit_array_sets {
 public:
  fit_array_sets(int workers, int n, int k, int d, index_t design_size)
      : sets_(static_cast<std::size_t>(workers)), n_(n), k_(k), d_(d), design_size_(design_size) {}
  fit_arrays& of(int worker) {
    std::unique_ptr<fit_arrays>& set = sets_[static_cast<std::size_t>(worker)];
    if (!set) set = std::make_unique<fit_arrays>(n_, k_, d_, design_size_);
    return *set;
  }
  // Frees the sets on as many threads of ctx's call as there are sets:
  // giving back tens of megabytes per set is work in proportion to them,
  // which one thread would do alone after the section.
  void release(fit_context& ctx) {
    const int count = static_cast<int>(sets_.size());
    run_plain(ctx, count, count, [&](int item) { sets_[static_cast<std::size_t>(item)].reset(); });
  }

 private:
  std::vector<std::unique_ptr<fit_arrays>> sets_;
  int n_, k_, d_;
  index_t design_size_;
};

// What a fit made on another thread leaves for the caller's account.
struct fit_outcome {
  int term_count = 0;
  double squared_radius = 0.0;
  double reciprocal_condition = 0.0;
  bool near_singular = false;
  bool flagged = false;  // a condition the caller reports (see the callers)
  bool wide = false;     // the kept weights are in wide_kept (see engine_vectors::wide_kept)
  wide_kept_neighbourhood wide_kept;
};

// One local fit on a thread of a parallel section, in the thread's arrays
// w (working view `work`, in/out) at `at`, starting from `terms` terms: the
// value (and slopes) go to `out`, the rest to the outcome, the reports to
// the item's context.  blocked: made in blocks (blocked_fit.h) on this
// thread.  The fit's account is left to the caller (take_outcome).
fit_outcome fit_in_section(fit_context& item_ctx, const local_model& model, vec1<const double> at, fit_arrays& w,
                           local_work& work, int terms, vec0<double> out, bool blocked = false) {
  int tc = terms;
  double unused_condition = 0.0;
  int unused_count = 0;
  const fit_account unused{unused_condition, unused_count};
  if (blocked) {
    section_team alone;
    blocked_local_fit(item_ctx, model, at, work, w.scratch, tc, unused, out, alone, w.blocks);
  } else {
    local_fit(item_ctx, model, at, work, w.scratch, tc, unused, out);
  }
  fit_outcome o;
  o.term_count = tc;
  o.squared_radius = w.scratch.squared_radius;
  o.reciprocal_condition = w.scratch.reciprocal_condition;
  o.near_singular = w.scratch.near_singular;
  return o;
}

// Takes the outcome of the fit at `point` into the caller's running term
// count and account (account_fit, whose warnings go to `log`), in item
// order.
void take_outcome(diagnostics& log, const fit_outcome& o, vec1<const double> point, int d, int& term_count,
                  fit_account account) {
  term_count = o.term_count;
  fit_scratch s;
  s.squared_radius = o.squared_radius;
  s.reciprocal_condition = o.reciprocal_condition;
  s.near_singular = o.near_singular;
  account_fit(log, point, d, s, account);
}

// The kept operator of the vertex fits: index(i, l) names the l-th response
// of vertex i's neighbourhood (a first entry below 0 names a wide one, kept
// in `wide`, see engine_vectors::wide_kept) and value(operator_slot(t, i, l,
// d, vertex_capacity)) its weight in coefficient t of the vertex's fit.
struct kept_operator {
  mat1<int> index;
  vec1<double> value;
  int d = 0;
  int k = 0;
  int vertex_capacity = 0;
  std::vector<wide_kept_neighbourhood>* wide = nullptr;
};

// Keeps the weights of the k responses of vertex i's last fit (term_count
// terms, factors in scratch, neighbourhood in work).
void keep_weights(const kept_operator& kept, int i, int term_count, fit_scratch& scratch, const local_work& work) {
  const int d = kept.d, V = kept.vertex_capacity;
  for (int l = 1; l <= kept.k; ++l) {
    kept.index(i, l) = work.neighbour_order(l);
    for (int t = 0; t <= d; ++t) kept.value(operator_slot(t, i, l, d, V)) = 0.0;
  }
  neighbourhood_derivatives(d, kept.k, term_count, scratch, work,
                            [&](int t, int l, double value) { kept.value(operator_slot(t, i, l, d, V)) += value; });
}

// Keeps the weights of a neighbourhood wider than k for vertex i, beside
// the engine vectors.
void keep_wide_weights(const kept_operator& kept, int i, wide_kept_neighbourhood&& wide) {
  kept.wide->push_back(std::move(wide));
  kept.index(i, 1) = -static_cast<int>(kept.wide->size());
}

// The outputs of vertex fits that cannot run within their arrays: NaN
// vertex values, diagonal and kept weights (kept indices 0), which no caller
// can take for a fit.  The diagonal (n) and the kept operator only when
// asked for.
void mark_fits_not_made(const engine_views& e, const vertex_fit_request& request, const kept_operator& kept) {
  const int d = e.d;
  for (int i = 1; i <= e.nv; ++i)
    for (int t = 0; t <= d; ++t) e.vertex_value(t, i) = not_a_number;
  if (request.diagonal_request != 0) fill(request.operator_diagonal.sub(1, e.n), not_a_number);
  if (request.keep_operator == 0) return;
  for (int l = 1; l <= kept.k; ++l) {
    for (int i = 1; i <= e.nv; ++i) {
      kept.index(i, l) = 0;
      for (int t = 0; t <= d; ++t) kept.value(operator_slot(t, i, l, d, kept.vertex_capacity)) = not_a_number;
    }
  }
}

// The arrays through which the vertex fits add up the diagonal of the
// operator at the data: position(p) is p's row in the current
// neighbourhood (0 outside it); the observations evaluated in leaf c are
// by_leaf(leaf_start(c)..leaf_start(c + 1) - 1); leaves receives the leaves
// that touch a vertex; coordinates is a point of d coordinates.  The views
// are of the work's own storage.
struct diagonal_work {
  vec1<double> diagonal;
  vec1<int> position;
  vec1<int> by_leaf;
  vec1<int> leaf_start;
  vec1<int> leaves;
  vec1<double> coordinates;
  std::vector<int> position_store, by_leaf_store, leaf_start_store;
  std::vector<double> coordinate_store;
  int leaf_store[max_found_leaves];
};

// Adds vertex i's share of L(p, p) for the points p at which the surface is
// evaluated in a leaf that touches the vertex (each point is visited once:
// it is evaluated in one leaf): the weights of y_p in the vertex's value and
// slopes, from its last fit (term_count terms, factors in scratch,
// neighbourhood in work), interpolated at x_p with the other vertices' values
// zero.  e.vertex_diag is left zero.  Reports to `log`.
void add_diagonal_share(diagnostics& log, const engine_views& e, mat1<const double> x, int i, const diagonal_work& dw,
                        int term_count, fit_scratch& scratch, const local_work& work) {
  const int n = e.n, d = e.d, rows = work.count;
  const tree_view tree = tree_view_of(e);
  for (int p = 1; p <= n; ++p) dw.position(p) = 0;
  for (int l = 1; l <= rows; ++l) dw.position(work.neighbour_order(l)) = l;
  for (int j = 1; j <= d; ++j) dw.coordinates(j) = e.vertex_coord(i, j);
  int leaf_count = 0;
  find_leaves(log, dw.coordinates, dw.leaves, leaf_count, e.split_dim, e.split_value, e.lower_child,
              e.upper_child);
  if (leaf_count > max_found_leaves) leaf_count = max_found_leaves;
  for (int c = 1; c <= leaf_count; ++c) {
    const int leaf = dw.leaves(c);
    if (leaf > e.nc) continue;
    for (int s = dw.leaf_start(leaf); s < dw.leaf_start(leaf + 1); ++s) {
      const int p = dw.by_leaf(s);
      const int l = dw.position(p);
      if (l == 0) continue;
      if (work.neighbour_order(l) != p) log.error(engine_code::neighbour_map_inconsistent);
      response_derivatives(l, d, rows, term_count, scratch, work,
                           [&](int t, double value) { e.vertex_diag(t, i) = value; });
      for (int j = 1; j <= d; ++j) dw.coordinates(j) = x(p, j);
      dw.diagonal(p) += interpolate_at(log, dw.coordinates, tree, e.vertex_diag);
      for (int t = 0; t <= d; ++t) e.vertex_diag(t, i) = 0.0;
    }
  }
}

// Sets up the diagonal work of fit_vertices in its own storage, with the
// observations grouped by their evaluation leaf and the diagonal and the
// scratch vertex values cleared.
void prepare_diagonal(const engine_views& e, mat1<const double> x, vec1<double> diagonal, diagonal_work& dw) {
  const int n = e.n, d = e.d;
  dw.diagonal = diagonal;
  dw.position_store.assign(static_cast<std::size_t>(n > 0 ? n : 1), 0);
  dw.position = vec1<int>(dw.position_store.data(), n);
  dw.by_leaf_store.assign(static_cast<std::size_t>(n > 0 ? n : 1), 0);
  dw.leaf_start_store.assign(static_cast<std::size_t>(e.nc) + 1, 0);
  dw.by_leaf = vec1<int>(dw.by_leaf_store.data(), n);
  dw.leaf_start = vec1<int>(dw.leaf_start_store.data(), e.nc + 1);
  dw.leaves = vec1<int>(dw.leaf_store, max_found_leaves);
  dw.coordinate_store.assign(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  dw.coordinates = vec1<double>(dw.coordinate_store.data(), d);
  group_by_evaluation_leaf(e, x, dw.coordinates, dw.by_leaf, dw.leaf_start);
  for (int p = 1; p <= n; ++p) diagonal(p) = 0.0;
  for (int i = 1; i <= e.nv; ++i)
    for (int t = 0; t <= d; ++t) e.vertex_diag(t, i) = 0.0;
}

// Independent vertex fits on `workers` threads, each with arrays of its
// own.  The vertex values, the kept operator (kept null: none) and the term
// count come out as on one thread; the account of the fits and their reports
// are taken in vertex order.  blocked: the fits are made in blocks.
void fit_vertices_on_threads(fit_context& ctx, const engine_views& e, const local_model& model,
                             const kept_operator* kept, operator_maps* maps, int workers, bool blocked,
                             int& term_count, fit_account account) {
  const int n = model.n, d = model.d, k = model.k, vertex_count = e.nv;
  const int terms_on_entry = term_count;
  std::vector<double> point_store(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  vec1<double> point(point_store.data(), d);
  fit_array_sets sets(workers, n, k, d, e.design.size());
  std::vector<fit_outcome> outcomes(static_cast<std::size_t>(vertex_count));
  run_items(
      ctx, vertex_count, workers,
      [&](int item, int worker, fit_context& item_ctx) {
        const int i = item + 1;
        fit_arrays& w = sets.of(worker);
        vec1<double> at(w.point.data(), d);
        for (int j = 1; j <= d; ++j) at(j) = e.vertex_coord(i, j);
        local_work work = w.work(n, k);
        fit_outcome& o = outcomes[static_cast<std::size_t>(item)];
        o = fit_in_section(item_ctx, model, at, w, work, terms_on_entry, vec0<double>(&e.vertex_value(0, i), d + 1),
                           blocked);
        const int tc = o.term_count;
        if (maps != nullptr) keep_vertex_map(item_ctx, *maps, i, model, at, work, w.scratch, tc, !blocked);
        if (kept == nullptr) return;
        o.flagged = tc < d + 1;
        if (work.count > k) {
          // Stored in vertex order by the step that follows each item.
          o.wide = true;
          o.wide_kept = neighbourhood_weights(d, tc, w.scratch, work);
        } else {
          keep_weights(*kept, i, tc, w.scratch, work);
        }
      },
      [&](int item) {
        fit_outcome& o = outcomes[static_cast<std::size_t>(item)];
        for (int j = 1; j <= d; ++j) point(j) = e.vertex_coord(item + 1, j);
        take_outcome(ctx.log, o, point, d, term_count, account);
        if (o.flagged) ctx.log.error(engine_code::operator_terms_too_few);
        if (o.wide) keep_wide_weights(*kept, item + 1, std::move(o.wide_kept));
      });
  sets.release(ctx);
}

// The vertex fits of a model whose observations lie sorted along the one
// coordinate of its distances, in blocks of `rows` rows: each vertex's
// neighbourhood by binary searches, then the blocks of all of them in one
// section on up to `workers` threads (each block on whichever thread is
// free), then the rest of each fit on the caller's thread in vertex order,
// with its account and reports.  A fit the blocks cannot make is made whole
// (local_fit) in the engine's work arrays, in its turn.  The same fits on
// every number of threads.
void fit_vertices_along(fit_context& ctx, const engine_views& e, const local_model& model, operator_maps* maps,
                        int rows, int workers, int& term_count, fit_account account) {
  const int d = model.d, k = model.k, vertex_count = e.nv;
  fit_scratch scratch;
  scratch.chained_selection = false;
  scratch.deferred_accounting = false;
  std::vector<double> points(static_cast<std::size_t>(vertex_count) * static_cast<std::size_t>(d > 0 ? d : 1));
  const auto point_of = [&](int i) {
    return vec1<const double>(points.data() + static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(d), d);
  };
  std::vector<blocked_plan> plans(static_cast<std::size_t>(vertex_count));
  std::vector<std::pair<int, int>> items;  // (vertex, block)
  std::size_t stride = 0;
  for (int i = 1; i <= vertex_count; ++i) {
    for (int j = 1; j <= d; ++j) points[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(d) + (j - 1)] =
        e.vertex_coord(i, j);
    blocked_plan& plan = plans[static_cast<std::size_t>(i - 1)];
    plan = plan_blocked_along(model, point_of(i), rows);
    for (int b = 0; b < plan.blocks; ++b) items.emplace_back(i, b);
    stride = std::max(stride, along_block_scratch(model, plan, rows));
  }
  std::vector<blocked_fit_work> works(static_cast<std::size_t>(vertex_count));
  for (int i = 1; i <= vertex_count; ++i)
    size_along_blocks(model, plans[static_cast<std::size_t>(i - 1)], works[static_cast<std::size_t>(i - 1)]);
  const int item_count = static_cast<int>(items.size());
  const int members = std::max(1, std::min(workers, item_count));
  std::vector<double> member_rows(static_cast<std::size_t>(members) * stride);
  // The progress of a block: its share of a local fit.
  run_items(
      ctx, item_count, members,
      [&](int item, int member, fit_context&) {
        const int i = items[static_cast<std::size_t>(item)].first, b = items[static_cast<std::size_t>(item)].second;
        form_along_block(model, point_of(i), plans[static_cast<std::size_t>(i - 1)], rows, b,
                         member_rows.data() + static_cast<std::size_t>(member) * stride,
                         works[static_cast<std::size_t>(i - 1)]);
      },
      [](int) {}, local_fit_progress(ctx) * rows / k);
  std::vector<double>().swap(member_rows);

  local_work work = {e.neighbour_order, e.distance, e.weighted_response, e.design, e.neighbour_weight};
  std::vector<double> point_store(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  vec1<double> point(point_store.data(), d);
  for (int i = 1; i <= vertex_count; ++i) {
    const blocked_plan& plan = plans[static_cast<std::size_t>(i - 1)];
    const vec0<double> out(&e.vertex_value(0, i), d + 1);
    for (int j = 1; j <= d; ++j) point(j) = e.vertex_coord(i, j);
    const bool blocked = plan.blocks > 0 && finish_blocked_fit(ctx.log, model, point, scratch, term_count, account,
                                                               out, plan.rho, plan.blocks,
                                                               works[static_cast<std::size_t>(i - 1)]);
    if (!blocked) {
      local_fit(ctx, model, point, work, scratch, term_count, account, out);
      progress_count(ctx, local_fit_progress(ctx));
    }
    if (maps != nullptr)
      keep_vertex_map(ctx, *maps, i, model, point, work, scratch, term_count, !blocked, nullptr,
                      blocked ? &plan.along : nullptr);
    progress_step(ctx, i, vertex_count);
  }
}

}  // namespace

wide_kept_neighbourhood neighbourhood_weights(int d, int term_count, fit_scratch& scratch, const local_work& work) {
  const int rows = work.count;
  wide_kept_neighbourhood wide;
  wide.index.assign(work.neighbour_order.p, work.neighbour_order.p + rows);
  wide.value.assign(static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(rows), 0.0);
  neighbourhood_derivatives(d, rows, term_count, scratch, work,
                            [&](int t, int l, double value) {
                              wide.value[static_cast<std::size_t>(t) +
                                         static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(l - 1)] += value;
                            });
  return wide;
}

local_model local_model_of(vec1<const int> iv, vec1<const double> rv, mat1<const double> x, vec1<const double> y,
                           vec1<const double> weights) {
  const int d = iv(islot::dimension), n = iv(islot::point_count);
  const bool unit_weights = n > 0 && weights.n >= n &&
                            std::all_of(weights.p, weights.p + n, [](double w) { return w == 1.0; });
  const kernel_entry* kernel = find_kernel(iv(islot::kernel));
  if (kernel == nullptr) throw std::logic_error("the kernel slot names no kernel");
  local_model model = {n, d, iv(islot::neighbour_count), rv(rslot::neighbourhood_span), x, y, weights,
                       kernel->kind, iv(islot::distance_dims), iv(islot::fit_degree),
                       vec1<const int>(iv.at(islot::term_degree), d), unit_weights};
  // Observations in ascending order of the one coordinate of the distances
  // (a pass of one predictor sorts them so): their neighbourhoods are found
  // along it.
  model.sorted_along = model.distance_dims == 1 && d >= 1 && n > 0 && x.ld >= n &&
                       std::is_sorted(x.col(1).p, x.col(1).p + n);
  if (d >= 0 && d <= max_predictors) settle_polynomial(model);
  return model;
}

void settle_term_count(const local_model& model, vec1<const int> iv, int& term_count) {
  if (model.fit_degree == iv(islot::fit_degree)) return;
  polynomial_term terms[1 + max_predictors + max_predictors * (max_predictors + 1) / 2];
  term_count = polynomial_terms(model.d, model.fit_degree, model.term_degree, terms);
}

void fit_vertices(fit_context& ctx, const engine_views& e, const local_model& model,
                  const vertex_fit_request& request, int& term_count, fit_account account) {
  const int n = model.n, d = model.d, k = model.k, vertex_count = e.nv;
  const bool want_diagonal = request.diagonal_request != 0;
  const bool keep = request.keep_operator != 0;
  const kept_operator kept = {mat1<int>(e.operator_index.p, e.vertex_capacity, e.operator_index.size() > 0 ? k : 0),
                              e.operator_value, d, k, e.vertex_capacity, &ctx.vectors.wide_kept};

  // Step 1: the polynomial must fit the neighbourhood and the 15-term tables;
  // otherwise the local fits would run past their arrays: none is made.
  const int terms_on_entry = term_count;
  if (terms_on_entry > k - 1) ctx.log.error(engine_code::terms_exceed_neighbours);
  if (terms_on_entry > max_terms) ctx.log.error(engine_code::too_many_terms);
  if (request.maps != nullptr) start_operator_maps(*request.maps, e, model, terms_on_entry);
  if (terms_on_entry > k || terms_on_entry > max_terms) {
    mark_fits_not_made(e, request, kept);
    if (request.maps != nullptr) mark_maps_unusable(*request.maps);
    return;
  }

  // Step 2: the fit point, and for the diagonal the observations grouped by
  // evaluation leaf, the diagonal and the scratch vertex values cleared.
  std::vector<double> point_store(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  vec1<double> point(point_store.data(), d);
  diagonal_work dw;
  if (want_diagonal) prepare_diagonal(e, model.x, request.operator_diagonal, dw);
  if (keep) kept.wide->clear();

  // Independent fits (in observation order) depend on their vertex alone:
  // without the diagonal (whose sums run across the vertices) they may run
  // on several threads.  Those whose factors nothing reads afterwards are
  // made in blocks of rows when their neighbourhood is large; with fewer
  // vertices than twice the threads, and at least as many blocks per fit
  // as threads, each such fit is spread over all of them in turn (the
  // vertices as items would leave threads idle in the last round), else the
  // vertices are the items.
  const bool chained = !ctx.settings.independent_fits;
  const bool blocked =
      !chained && !want_diagonal && !keep && blocked_fit_applies(ctx.thresholds, model, terms_on_entry);
  const int block_rows = ctx.thresholds.blocked_fit_rows;
  const double work_size = static_cast<double>(n) * vertex_count;
  const int budget = want_diagonal || chained ? 1 : worker_budget(ctx, work_size);
  // Fits along a sorted coordinate in blocks: the blocks of every vertex in
  // one section, the rest of each fit in vertex order.
  if (blocked && model.sorted_along) {
    fit_vertices_along(ctx, e, model, request.maps, block_rows, budget, term_count, account);
    return;
  }
  // A fit of fewer blocks than threads is not spread over them: the
  // vertices are the items then.
  const int split_workers = blocked && vertex_count < 2 * budget && k / block_rows >= budget ? budget : 1;
  const int workers =
      want_diagonal || chained || split_workers > 1 ? 1 : worker_count(ctx, vertex_count, work_size);
  if (workers > 1) {
    fit_vertices_on_threads(ctx, e, model, keep ? &kept : nullptr, request.maps, workers, blocked, term_count,
                            account);
    return;
  }
  fit_scratch scratch;
  blocked_fit_work blocks;
  scratch.chained_selection = chained;
  scratch.deferred_accounting = false;

  // Step 3: a chained selection starts from the order the previous one left.
  for (int i = 1; i <= n; ++i) e.neighbour_order(i) = i;
  local_work work = {e.neighbour_order, e.distance, e.weighted_response, e.design, e.neighbour_weight};

  // Step 4: every vertex in index order (each fit spread over the team of
  // split_workers threads).
  with_section_team(ctx, split_workers, [&](section_team& team) {
    for (int i = 1; i <= vertex_count; ++i) {
      // Step 4.1: the local fit; value and slopes go straight to the vertex.
      for (int j = 1; j <= d; ++j) point(j) = e.vertex_coord(i, j);
      const vec0<double> out(&e.vertex_value(0, i), d + 1);
      if (blocked)
        blocked_local_fit(ctx, model, point, work, scratch, term_count, account, out, team, blocks);
      else
        local_fit(ctx, model, point, work, scratch, term_count, account, out);
      const int tc = term_count;

      // Step 4.2: this vertex's share of the diagonal.
      if (want_diagonal) add_diagonal_share(ctx.log, e, model.x, i, dw, tc, scratch, work);

      // Step 4.3: keep the weights of the neighbourhood's responses (k, or
      // more when the rule grew it).
      if (keep) {
        if (tc < d + 1) ctx.log.error(engine_code::operator_terms_too_few);
        if (work.count > k)
          keep_wide_weights(kept, i, neighbourhood_weights(d, tc, scratch, work));
        else
          keep_weights(kept, i, tc, scratch, work);
      }
      // Step 4.4: its solution map.
      if (request.maps != nullptr)
        keep_vertex_map(ctx, *request.maps, i, model, point, work, scratch, tc, !blocked, &team);
      progress_step(ctx, i, vertex_count);
    }
  });
  progress_section_done(ctx, vertex_count);
}

namespace {

// Writes point q's part of the operator after its direct fit (term_count
// terms, factors in scratch, neighbourhood in work, observation weights
// `weights`): operator_mode 1 the diagonal entry L(q, q), 2 row q of the m x
// n matrix, 3 the sum over the observations of L(q, j)^2 / w_j (those of
// weight 0, whose entries are 0, left out), 0 nothing.  Returns false when
// the point has no weight in its own fit (its diagonal entry is then 0).
bool direct_operator_row(const direct_request& request, int n, int q, int term_count, fit_scratch& scratch,
                         const local_work& work, vec1<const double> weights) {
  const int m = request.m;
  const vec1<double> output = request.operator_output;
  if (request.operator_mode == 1) {
    int l = 0;
    for (int s = 1; s <= work.count && l == 0; ++s)
      if (work.neighbour_order(s) == q) l = s;
    if (l == 0) {
      output(q) = 0.0;
      return false;
    }
    response_derivatives(l, 0, work.count, term_count, scratch, work, [&](int, double v) { output(q) = v; });
  } else if (request.operator_mode == 2) {
    for (int p = 1; p <= n; ++p) output(q + static_cast<index_t>(p - 1) * m) = 0.0;
    neighbourhood_derivatives(0, work.count, term_count, scratch, work, [&](int, int l, double v) {
      output(q + static_cast<index_t>(work.neighbour_order(l) - 1) * m) += v;
    });
  } else if (request.operator_mode == 3) {
    std::vector<double> row(static_cast<std::size_t>(work.count), 0.0);
    neighbourhood_derivatives(0, work.count, term_count, scratch, work,
                              [&](int, int l, double v) { row[static_cast<std::size_t>(l - 1)] += v; });
    double sum = 0.0;
    for (int l = 1; l <= work.count; ++l) {
      const double w = weights(work.neighbour_order(l));
      const double entry = row[static_cast<std::size_t>(l - 1)];
      if (w > 0.0) sum += entry * entry / w;
    }
    output(q) = sum;
  }
  return true;
}

// Independent direct fits on `workers` threads, each with arrays of its
// own; every output belongs to one point.  The account of the fits and
// their reports are taken in point order.  with_operator: whether the
// request's operator output is written.
void direct_fit_on_threads(fit_context& ctx, const engine_views& e, const local_model& model,
                           const direct_request& request, bool with_operator, int workers, int& term_count,
                           fit_account account) {
  const int n = model.n, d = model.d, k = model.k, m = request.m;
  const int terms_now = term_count;
  std::vector<double> point_store(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  vec1<double> point(point_store.data(), d);
  fit_array_sets sets(workers, n, k, d, e.design.size());
  std::vector<fit_outcome> outcomes(static_cast<std::size_t>(m));
  run_items(
      ctx, m, workers,
      [&](int item, int worker, fit_context& item_ctx) {
        const int q = item + 1;
        fit_arrays& w = sets.of(worker);
        vec1<double> at(w.point.data(), d);
        for (int j = 1; j <= d; ++j) at(j) = request.z(q, j);
        local_work work = w.work(n, k);
        double value[1];
        fit_outcome& o = outcomes[static_cast<std::size_t>(item)];
        o = fit_in_section(item_ctx, model, at, w, work, terms_now, vec0<double>(value, 1));
        request.values(q) = value[0];
        if (with_operator)
          o.flagged = !direct_operator_row(request, n, q, o.term_count, w.scratch, work, model.weights);
      },
      [&](int item) {
        const fit_outcome& o = outcomes[static_cast<std::size_t>(item)];
        for (int j = 1; j <= d; ++j) point(j) = request.z(item + 1, j);
        take_outcome(ctx.log, o, point, d, term_count, account);
        // The point has no weight in its own fit.
        if (o.flagged) ctx.log.error(engine_code::diagonal_not_at_data);
      });
  sets.release(ctx);
}

}  // namespace

int direct_fit(fit_context& ctx, mat1<const double> x, vec1<const double> y, vec1<const double> weights,
               const direct_request& request) {
  vec1<int> iv = ctx.vectors.iv();
  vec1<double> rv = ctx.vectors.rv();
  const int m = request.m, operator_mode = request.operator_mode;
  const mat1<const double> z = request.z;
  const vec1<double> operator_output = request.operator_output, values = request.values;
  // Step 1: state and capacity.
  const int state = iv(islot::engine_state);
  if (state < state_parameters_set || state > state_tree_built + 1) ctx.log.error(engine_code::bad_engine_state);
  iv(islot::engine_state) = state_direct_fit;
  if (iv(islot::vertex_capacity) < iv(islot::neighbour_count))
    ctx.log.error(engine_code::capacity_below_neighbourhood);

  const int d = iv(islot::dimension);
  const int n = iv(islot::point_count);
  const int k = iv(islot::neighbour_count);
  int& term_count = iv(islot::term_count);

  // Step 2: the polynomial must fit the neighbourhood and the 15-term tables;
  // the per-predictor slots hold at most max_predictors + 1 entries.
  const int terms_on_entry = term_count;
  if (terms_on_entry > k - 1) ctx.log.error(engine_code::terms_exceed_neighbours);
  if (terms_on_entry > max_terms) ctx.log.error(engine_code::too_many_terms);
  if (d > max_predictors) ctx.log.error(engine_code::too_many_predictors);
  if (terms_on_entry > k || terms_on_entry > max_terms || d > max_predictors) {
    for (int q = 1; q <= m; ++q) values(q) = not_a_number;
    if (operator_mode == 1) fill(operator_output.sub(1, m), not_a_number);
    if (operator_mode == 2) fill(operator_output.sub(1, static_cast<index_t>(m) * n), not_a_number);
    if (operator_mode == 3) fill(operator_output.sub(1, m), not_a_number);
    return 0;
  }

  engine_views e = make_engine_views(iv, rv);
  vec1<int> order = e.permutation;

  // The diagonal is defined only at the data points themselves.
  bool diagonal_defined = true;
  if (operator_mode == 1 && m != n) {
    ctx.log.error(engine_code::diagonal_not_at_data);
    diagonal_defined = false;
    fill(operator_output.sub(1, m), not_a_number);
  }
  const bool with_operator = operator_mode == 2 || operator_mode == 3 || (operator_mode == 1 && diagonal_defined);

  const local_model model = local_model_of(iv, rv, x, y, weights);
  settle_term_count(model, iv, term_count);
  const fit_account account = {rv(rslot::min_reciprocal_condition), iv(islot::pseudoinverse_count)};

  std::vector<double> point_store(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  vec1<double> point(point_store.data(), d);
  double value_only[1];

  // Independent fits (in observation order) depend on their point alone and
  // may run on several threads.
  const bool chained = !ctx.settings.independent_fits;
  const int workers = chained ? 1 : worker_count(ctx, m, static_cast<double>(n) * m);
  if (workers > 1) {
    direct_fit_on_threads(ctx, e, model, request, with_operator, workers, term_count, account);
    return 0;
  }
  fit_scratch scratch;
  scratch.chained_selection = chained;
  scratch.deferred_accounting = false;

  // Step 3: the permutation serves as the neighbour order.
  for (int i = 1; i <= n; ++i) order(i) = i;
  local_work work = {order, e.distance, e.weighted_response, e.design, e.neighbour_weight};

  // Step 4: one local fit per point, then its part of the operator.
  for (int q = 1; q <= m; ++q) {
    for (int j = 1; j <= d; ++j) point(j) = z(q, j);
    local_fit(ctx, model, point, work, scratch, term_count, account, vec0<double>(value_only, 1));
    values(q) = value_only[0];
    // The point has no weight in its own fit.
    if (with_operator && !direct_operator_row(request, n, q, term_count, scratch, work, model.weights))
      ctx.log.error(engine_code::diagonal_not_at_data);
    progress_step(ctx, q, m);
  }
  progress_section_done(ctx, m);
  return 0;
}

namespace {

// The wide neighbourhood a vertex's first kept index names (see
// engine_vectors::wide_kept), or null.
const wide_kept_neighbourhood* wide_entry(int first_index, const std::vector<wide_kept_neighbourhood>& wide) {
  if (first_index >= 0) return nullptr;
  const long long entry = -static_cast<long long>(first_index);
  if (entry > static_cast<long long>(wide.size())) return nullptr;
  return &wide[static_cast<std::size_t>(entry - 1)];
}

// Whether the vectors hold a built tree: a direct fit (172) has none, and
// any state but 173 (reported as well, to `log`) has none either.
bool tree_in_place(diagnostics& log, vec1<int> iv) {
  const int state = iv(islot::engine_state);
  bool usable = true;
  if (state == state_direct_fit) {
    log.error(engine_code::no_tree_after_direct_fit);
    usable = false;
  }
  if (state != state_tree_built) {
    log.error(engine_code::no_tree_built);
    usable = false;
  }
  return usable;
}

}  // namespace

void operator_rows(fit_context& ctx, int m, mat1<const double> z, mat1<double> operator_matrix) {
  vec1<int> iv = ctx.vectors.iv();
  vec1<double> rv = ctx.vectors.rv();
  const int n = iv(islot::point_count);
  auto refuse = [&]() {
    for (int p = 1; p <= n; ++p)
      for (int q = 1; q <= m; ++q) operator_matrix(q, p) = not_a_number;
    return;
  };

  // Step 1: a tree with a kept operator is needed; without one nothing can be
  // assembled, and the output is marked as not computed.
  const bool usable = tree_in_place(ctx.log, iv);
  if (!usable) return refuse();
  if (!operator_kept(iv)) {
    ctx.log.error(engine_code::operator_not_kept);
    return refuse();
  }

  engine_views e = make_engine_views(iv, rv);
  const tree_view tree = tree_view_of(e);
  const int d = e.d, nv = e.nv, k = e.k, V = e.vertex_capacity;
  mat1<int> index(e.operator_index.p, V, k);
  const std::vector<wide_kept_neighbourhood>& wide = ctx.vectors.wide_kept;
  // A kept operator whose fits were not made (see fit_vertices) holds
  // indices outside 1..n, and names no wide neighbourhood.
  for (int i = 1; i <= nv; ++i) {
    if (wide_entry(index(i, 1), wide) != nullptr) continue;
    for (int l = 1; l <= k; ++l)
      if (index(i, l) < 1 || index(i, l) > n) return refuse();
  }

  std::vector<double> point_store(static_cast<std::size_t>(d > 0 ? d : 1), 0.0);
  vec1<double> point(point_store.data(), d);

  // Step 2: column p of L.
  for (int p = 1; p <= n; ++p) {
    // Step 2.1: clear the scratch vertex values.
    for (int i = 1; i <= nv; ++i)
      for (int t = 0; t <= d; ++t) e.vertex_diag(t, i) = 0.0;
    // Step 2.2: the weights of y_p at every vertex whose neighbourhood holds p,
    // searched from the last position with a sentinel at the first.
    for (int i = 1; i <= nv; ++i) {
      if (const wide_kept_neighbourhood* w = wide_entry(index(i, 1), wide)) {
        const std::size_t rows = w->index.size();
        for (std::size_t l = 0; l < rows; ++l) {
          if (w->index[l] != p) continue;
          for (int t = 0; t <= d; ++t)
            e.vertex_diag(t, i) = w->value[static_cast<std::size_t>(t) + static_cast<std::size_t>(d + 1) * l];
          break;
        }
        continue;
      }
      const int first = index(i, 1);
      index(i, 1) = p;
      int l = k;
      while (index(i, l) != p) --l;
      index(i, 1) = first;
      if (l > 1 || first == p) {
        for (int t = 0; t <= d; ++t) e.vertex_diag(t, i) = e.operator_value(operator_slot(t, i, l, d, V));
      }
    }
    // Step 2.3: push them through the interpolation at every point.
    for (int q = 1; q <= m; ++q) {
      for (int j = 1; j <= d; ++j) point(j) = z(q, j);
      operator_matrix(q, p) = interpolate_at(ctx.log, point, tree, e.vertex_diag);
    }
  }
  // Leave the scratch vertex values zero for their next use.
  for (int i = 1; i <= nv; ++i)
    for (int t = 0; t <= d; ++t) e.vertex_diag(t, i) = 0.0;
}

void refit_vertex_values(fit_context& ctx, vec1<const double> y) {
  vec1<int> iv = ctx.vectors.iv();
  vec1<double> rv = ctx.vectors.rv();
  // Step 1: a tree is needed; without a kept operator there is nothing to
  // refit from, and the vertex values are left as they are.
  const bool usable = tree_in_place(ctx.log, iv);
  if (!usable) return;
  if (!operator_kept(iv)) {
    ctx.log.error(engine_code::operator_not_kept);
    return;
  }

  engine_views e = make_engine_views(iv, rv);
  const int d = e.d, n = e.n, nv = e.nv, k = e.k, V = e.vertex_capacity;
  mat1<const int> index(e.operator_index.p, V, k);
  const std::vector<wide_kept_neighbourhood>& wide = ctx.vectors.wide_kept;

  // Step 2: every vertex value and slope as the kept weights times the
  // responses of its neighbourhood.
  for (int i = 1; i <= nv; ++i)
    for (int t = 0; t <= d; ++t) e.vertex_value(t, i) = 0.0;
  for (int i = 1; i <= nv; ++i) {
    if (const wide_kept_neighbourhood* w = wide_entry(index(i, 1), wide)) {
      const std::size_t rows = w->index.size();
      for (std::size_t l = 0; l < rows; ++l)
        for (int t = 0; t <= d; ++t)
          e.vertex_value(t, i) +=
              y(w->index[l]) * w->value[static_cast<std::size_t>(t) + static_cast<std::size_t>(d + 1) * l];
      continue;
    }
    for (int l = 1; l <= k; ++l) {
      const int p = index(i, l);
      if (p < 1 || p > n) {
        // No fit was kept for this vertex.
        for (int t = 0; t <= d; ++t) e.vertex_value(t, i) = not_a_number;
        break;
      }
      for (int t = 0; t <= d; ++t) e.vertex_value(t, i) += y(p) * e.operator_value(operator_slot(t, i, l, d, V));
    }
  }
}

}  // namespace quarvel
