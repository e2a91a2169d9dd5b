#include "localfit/tree_fit.h"

#include <limits>

#include "engine/blocks.h"
#include "engine/context.h"
#include "engine/kdtree.h"
#include "engine/machine.h"
#include "engine/workspace.h"
#include "linalg/blas.h"
#include "localfit/vertex_fit_internal.h"

namespace quarvel {

namespace {

// Builds the tree of ctx's engine vectors over x (n x d) and fits its
// vertices.
//   y (n), weights (n): responses and observation weights of the fits.
//   request: what the vertex fits give besides the vertex values (the
//     diagonal of the operator matrix at the data points, the kept operator
//     weights).
//   leaf_size: a cell with at most this many observations is not cut.
// Rewrites cell_count, vertex_count, the tree arrays, permutation, the
// diameter floor (made absolute) and the vertex values.  With more than
// max_predictors predictors (code 101) nothing is built and false is
// returned; the per-predictor tables hold no more.
bool build_tree(fit_context& ctx, mat1<const double> x, vec1<const double> y, vec1<const double> weights,
                const vertex_fit_request& request, int leaf_size) {
  // Steps 1 to 6: the cells.
  if (!build_cells(ctx, x, leaf_size)) return false;
  vec1<int> iv = ctx.vectors.iv();
  vec1<double> rv = ctx.vectors.rv();
  engine_views e = make_engine_views(iv, rv);
  const int d = e.d;
  const int vertex_count = iv(islot::vertex_count);

  // Step 7: zero scratch vertex values for the diagonal.
  if (request.diagonal_request != 0) {
    for (int i = 1; i <= vertex_count; ++i)
      for (int t = 0; t <= d; ++t) e.vertex_diag(t, i) = 0.0;
  }

  // Step 8: value and slopes at every vertex of the tree as built.
  const engine_views built = make_engine_views(iv, rv);
  const local_model model = local_model_of(iv, rv, x, y, weights);
  settle_term_count(model, iv, iv(islot::term_count));
  fit_vertices(ctx, built, model, request, iv(islot::term_count),
               {rv(rslot::min_reciprocal_condition), iv(islot::pseudoinverse_count)});
  return true;
}

}  // namespace

bool build_cells(fit_context& ctx, mat1<const double> x, int leaf_size) {
  vec1<int> iv = ctx.vectors.iv();
  vec1<double> rv = ctx.vectors.rv();
  const int d = iv(islot::dimension);
  // Step 1: the per-predictor tables hold max_predictors.
  if (d > max_predictors) {
    ctx.log.error(engine_code::too_many_predictors);
    return false;
  }
  engine_views e = make_engine_views(iv, rv);
  const int n = e.n, nq = e.nq;
  int& vertex_count = iv(islot::vertex_count);
  int& cell_count = iv(islot::cell_count);

  // Step 2: the box and its corners.
  box_corners(ctx, d, n, nq, x, e.vertex_coord);

  // Step 3: the root cell.
  vertex_count = nq;
  cell_count = 1;
  for (int q = 1; q <= nq; ++q) {
    e.cell_vertex(q, 1) = q;
    e.vertex_origin(q) = 0;
  }

  // Step 4: the diameter floor becomes an absolute length.
  double edge_store[max_predictors];
  vec1<double> edges(edge_store, max_predictors);
  for (int j = 1; j <= d; ++j) edges(j) = e.vertex_coord(nq, j) - e.vertex_coord(1, j);
  const double diameter = blas::dnrm2(d, edges.at(1), 1);
  rv(rslot::diameter_floor) = rv(rslot::diameter_floor) * diameter;

  // Step 5: the observations in their order, all in the root.
  for_blocks(ctx, static_cast<std::size_t>(n > 0 ? n : 0), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin + 1; i <= end; ++i) e.permutation(static_cast<index_t>(i)) = static_cast<int>(i);
  });

  // Step 6: cut the root breadth-first.
  split_request split;
  split.first = 1;
  split.last = n;
  split.leaf_size = leaf_size;
  split.diameter_floor = rv(rslot::diameter_floor);
  split.distance_dims = iv(islot::distance_dims);
  split_cells(ctx, e, x, split, vertex_count, cell_count);
  return true;
}

int tree_leaf_size(vec1<const int> iv, vec1<const double> rv) {
  return floor_to_int(static_cast<double>(iv(islot::point_count)) * rv(rslot::leaf_fraction));
}

tree_tables build_and_fit(fit_context& ctx, mat1<const double> x, vec1<const double> y, vec1<const double> weights,
                  vec1<double> operator_diagonal, int diagonal_request, operator_maps* maps) {
  vec1<int> iv = ctx.vectors.iv();
  vec1<double> rv = ctx.vectors.rv();
  // Step 1: the engine state.
  const int state = iv(islot::engine_state);
  if (state == state_tree_built) ctx.log.error(engine_code::tree_already_built);
  if (state != state_direct_fit && state != state_parameters_set) ctx.log.error(engine_code::bad_engine_state);
  iv(islot::engine_state) = state_tree_built;

  // Steps 2 to 4: the diagonal request, whether the operator is kept, and
  // the leaf size.
  vertex_fit_request request;
  request.diagonal_request = diagonal_request != 0 ? 1 : 0;
  request.operator_diagonal = operator_diagonal;
  request.keep_operator = operator_kept(iv) ? 1 : 0;
  request.maps = maps;
  const int n = iv(islot::point_count);
  const int leaf_size = tree_leaf_size(iv, rv);

  // Step 5: build and fit.
  if (!build_tree(ctx, x, y, weights, request, leaf_size)) {
    // Nothing was built: the vectors hold no tree, so the interpolation and
    // the operator entries refuse them, and a requested diagonal is marked
    // as not computed.
    iv(islot::engine_state) = state_parameters_set;
    iv(islot::cell_count) = 0;
    iv(islot::vertex_count) = 0;
    if (request.diagonal_request != 0)
      for (int p = 1; p <= n; ++p) operator_diagonal(p) = std::numeric_limits<double>::quiet_NaN();
    if (maps != nullptr) mark_maps_unusable(*maps);
    return tree_tables::roomy;
  }

  // Step 6: how close the tables came to full.
  const double nq = iv(islot::corner_count);
  if (static_cast<double>(iv(islot::vertex_count)) + nq / 2.0 > static_cast<double>(iv(islot::vertex_capacity)))
    return tree_tables::vertex_table_nearly_full;
  if (static_cast<double>(iv(islot::cell_count)) + 2.0 > static_cast<double>(iv(islot::cell_capacity)))
    return tree_tables::cell_table_nearly_full;
  return tree_tables::roomy;
}

}  // namespace quarvel
