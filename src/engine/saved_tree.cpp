#include "engine/saved_tree.h"

#include <limits>

#include "engine/context.h"
#include "engine/machine.h"
#include "engine/rebuild.h"
#include "engine/workspace.h"

namespace quarvel {

namespace {

// Whether the sizes of a saved tree describe a tree its arrays can hold, so
// that the rebuild stays within the vectors it lays out.
bool saved_tree_consistent(const saved_tree& tree) {
  if (tree.tree_sizes.size() < 7) return false;
  const long long d = tree.tree_sizes[0], nq = tree.tree_sizes[2], nc = tree.tree_sizes[3],
                  nv = tree.tree_sizes[4], ilen = tree.tree_sizes[5], rlen = tree.tree_sizes[6];
  if (d < 1 || d > max_predictors || nq != (1LL << d) || nc < 1 || nv < nq) return false;
  // The tree tables must end within the saved lengths.
  const engine_layout l = restored_layout(static_cast<int>(d), static_cast<int>(nc), static_cast<int>(nv));
  if (ilen < l.ivec_length || rlen < l.rvec_length) return false;
  if (static_cast<long long>(tree.cut_dimensions.size()) < nc ||
      static_cast<long long>(tree.cut_values.size()) < nc ||
      static_cast<long long>(tree.bounding_box.size()) < 2 * d ||
      static_cast<long long>(tree.vertex_values.size()) < (d + 1) * nv)
    return false;
  for (long long c = 0; c < nc; ++c) {
    const int k = tree.cut_dimensions[static_cast<std::size_t>(c)];
    if (k < 0 || k > d) return false;
  }
  return true;
}

}  // namespace

void set_restored_lengths(saved_tree& tree) {
  const engine_layout tables = restored_layout(tree.tree_sizes[0], tree.tree_sizes[3], tree.tree_sizes[4]);
  if (tables.ivec_length > std::numeric_limits<int>::max() || tables.rvec_length > std::numeric_limits<int>::max())
    throw work_length_error();
  tree.tree_sizes[5] = static_cast<int>(tables.ivec_length);
  tree.tree_sizes[6] = static_cast<int>(tables.rvec_length);
}

saved_tree saved_tree_with_room(int p, std::size_t cells, std::size_t vertices) {
  const std::size_t up = p > 0 ? static_cast<std::size_t>(p) : 0;
  saved_tree tree;
  tree.tree_sizes = zeroed_array<int>(7);
  tree.cut_dimensions = zeroed_array<int>(cells);
  tree.cut_values = zeroed_array<double>(cells);
  tree.bounding_box = zeroed_array<double>(2 * up);
  tree.vertex_values = zeroed_array<double>((up + 1) * vertices);
  return tree;
}

saved_tree allocate_saved_tree(int n, int p) {
  const std::size_t capacity = static_cast<std::size_t>(vertex_capacity_for(n, p));
  return saved_tree_with_room(p, capacity, capacity);
}

void save_tree(engine_vectors& vectors, saved_tree& tree) {
  vec1<int> iv = vectors.iv();
  engine_views e = make_engine_views(iv, vectors.rv());
  const int d = e.d;
  // Step 1: sizes; the lengths are those of the vectors restore_tree lays
  // out, which hold the tables of the cells and vertices in use and nothing
  // else (a few entries, where the fit's vectors are sized for n vertices).
  for (int s = 1; s <= 5; ++s) tree.tree_sizes[static_cast<std::size_t>(s - 1)] = iv(s + 1);
  set_restored_lengths(tree);
  // Step 2: the two extreme corners of the box.
  for (int k = 1; k <= d; ++k) {
    tree.bounding_box[static_cast<std::size_t>(k - 1)] = e.vertex_coord(1, k);
    tree.bounding_box[static_cast<std::size_t>(d + k - 1)] = e.vertex_coord(e.nq, k);
  }
  // Step 3: the cuts.
  for (int c = 1; c <= e.nc; ++c) {
    tree.cut_values[static_cast<std::size_t>(c - 1)] = e.split_value(c);
    tree.cut_dimensions[static_cast<std::size_t>(c - 1)] = e.split_dim(c);
  }
  // Step 4: values and slopes of the vertices in use.
  vec1<double> values = e.vertex_value.flat();
  const index_t count = static_cast<index_t>(d + 1) * e.nv;
  for (index_t i = 1; i <= count; ++i) tree.vertex_values[static_cast<std::size_t>(i - 1)] = values(i);
}

int restore_tree(fit_context& ctx, const saved_tree& tree) {
  engine_vectors& vectors = ctx.vectors;
  vectors.release();
  if (!saved_tree_consistent(tree)) {
    ctx.log.error(engine_code::saved_counts_disagree);
    return engine_code::saved_counts_disagree;
  }
  // Step 1: the saved sizes.
  const int d = tree.tree_sizes[0], nq = tree.tree_sizes[2], nc = tree.tree_sizes[3], nv = tree.tree_sizes[4];
  // Step 2: fresh zero vectors of the saved lengths.
  vectors.ivec = zeroed_array<std::int32_t>(static_cast<std::size_t>(tree.tree_sizes[5]));
  vectors.rvec = zeroed_array<double>(static_cast<std::size_t>(tree.tree_sizes[6]));
  vec1<int> iv = vectors.iv();
  vec1<double> rv = vectors.rv();
  // Step 3: the counts and capacities of the tree.
  iv(islot::dimension) = d;
  iv(islot::point_count) = tree.tree_sizes[1];
  iv(islot::corner_count) = nq;
  iv(islot::vertex_capacity) = nv;
  iv(islot::vertex_count) = nv;
  iv(islot::cell_capacity) = nc;
  iv(islot::cell_count) = nc;
  // Steps 4 and 5: the tree tables alone.
  write_layout(restored_layout(d, nc, nv), iv);
  // Step 6: the vectors hold a tree.
  iv(islot::engine_state) = state_tree_built;
  engine_views e = make_engine_views(iv, rv);
  // Step 7: the two extreme corners of the box.
  for (int k = 1; k <= d; ++k) {
    e.vertex_coord(1, k) = tree.bounding_box[static_cast<std::size_t>(k - 1)];
    e.vertex_coord(nq, k) = tree.bounding_box[static_cast<std::size_t>(d + k - 1)];
  }
  // Step 8: the cuts.
  for (int c = 1; c <= nc; ++c) {
    e.split_value(c) = tree.cut_values[static_cast<std::size_t>(c - 1)];
    e.split_dim(c) = tree.cut_dimensions[static_cast<std::size_t>(c - 1)];
  }
  // Step 9: the values and slopes of the vertices.
  vec1<double> values = e.vertex_value.flat();
  for (index_t i = 1; i <= static_cast<index_t>(d + 1) * nv; ++i)
    values(i) = tree.vertex_values[static_cast<std::size_t>(i - 1)];
  // Step 10: the corners, the cell corner lists and the child links from
  // the cuts.
  return rebuild_tree(ctx.log, e) ? 0 : engine_code::saved_counts_disagree;
}

}  // namespace quarvel
