#include "engine/rebuild.h"

#include "engine/kdtree.h"
#include "engine/machine.h"
#include "engine/workspace.h"

namespace quarvel {

replayed_cuts replay_cuts(diagnostics& log, const engine_views& tree) {
  const int d = tree.d, nq = tree.nq, cell_count = tree.nc, vertex_capacity = tree.vertex_capacity;
  const mat1<double> vertex_coord = tree.vertex_coord;
  const vec1<const int> split_dim = tree.split_dim;
  const vec1<const double> split_value = tree.split_value;
  const mat1<int> cell_vertex = tree.cell_vertex;
  const vec1<int> upper_child = tree.upper_child, lower_child = tree.lower_child;
  const index_t rows = vertex_capacity < vertex_coord.ld ? vertex_capacity : vertex_coord.ld;
  index_t cols = cell_vertex.cols;
  if (upper_child.size() < cols) cols = upper_child.size();
  if (lower_child.size() < cols) cols = lower_child.size();
  replayed_cuts replayed;
  if (nq < 1 || rows < nq || vertex_coord.cols < d || cell_vertex.ld < nq || cols < 1) {
    // Not even the box and the root fit.
    replayed.damaged = true;
    return replayed;
  }
  index_t cuts = cell_count;
  if (split_dim.size() < cuts) cuts = split_dim.size();
  if (split_value.size() < cuts) cuts = split_value.size();
  replayed.damaged = cuts < cell_count;

  // Step 1: the other box corners, by the bits of q - 1.
  for (int q = 2; q <= nq - 1; ++q) {
    int j = q - 1;
    for (int k = 1; k <= d; ++k) {
      vertex_coord(q, k) = j % 2 == 0 ? vertex_coord(1, k) : vertex_coord(nq, k);
      j = floor_to_int(j / 2.0);
    }
  }
  // Step 2: the root.
  int cells = 1;
  int vertices = nq;
  for (int q = 1; q <= nq; ++q) cell_vertex(q, 1) = q;
  // Step 3: replay the cuts; origins are not recorded.
  engine_views replay = tree;
  replay.vertex_origin = vec1<int>();
  int refused = 0;
  for (int p = 1; p <= cuts; ++p) {
    const int k = split_dim(p);
    if (k == 0) continue;
    if (p > cells || k < 1 || k > d || cells + 2 > cols) {
      replayed.damaged = true;
      continue;
    }
    cells = cells + 1;
    lower_child(p) = cells;
    cells = cells + 1;
    upper_child(p) = cells;
    refused += split_cell_vertices(log, replay, cell_cut{p, k, split_value(p)}, vertices);
  }
  replayed.cells = cells;
  replayed.vertices = vertices;
  replayed.refused = refused;
  return replayed;
}

bool rebuild_tree(diagnostics& log, const engine_views& tree) {
  const replayed_cuts replayed = replay_cuts(log, tree);
  // Step 4: the counts must be those that were saved.
  const bool cells_agree = !replayed.damaged && replayed.cells == tree.nc;
  if (!cells_agree) log.error(engine_code::saved_counts_disagree);
  if (replayed.cells == 0) return false;
  const bool vertices_agree = replayed.vertices + replayed.refused == tree.nv;
  if (!vertices_agree) log.error(engine_code::saved_counts_disagree);
  return cells_agree && vertices_agree;
}

}  // namespace quarvel
