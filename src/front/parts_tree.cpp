#include "front/parts_tree.h"

#include <cstddef>

#include "engine/context.h"
#include "engine/machine.h"
#include "engine/rebuild.h"
#include "engine/workspace.h"

namespace quarvel {

namespace {

// The first cut of the restored tree in the engine vectors that does not
// lie strictly inside its cell (0 when none).
int first_cut_outside(const engine_views& e) {
  for (int c = 1; c <= e.nc; ++c) {
    const int k = e.split_dim(c);
    if (k < 1 || k > e.d) continue;
    const double lo = e.vertex_coord(e.cell_vertex(1, c), k), hi = e.vertex_coord(e.cell_vertex(e.nq, c), k);
    const double t = e.split_value(c);
    if (!(lo < t && t < hi)) return c;
  }
  return 0;
}

}  // namespace

replayed_tree replay_saved_cuts(fit_context& ctx, const saved_tree& tree) {
  replayed_tree out;
  const int d = tree.tree_sizes[0], nq = tree.tree_sizes[2], nc = tree.tree_sizes[3];
  if (d < 1 || d > max_predictors || nq != (1 << d) || nc < 1) return out;
  // Room for every vertex the cuts can make: each adds at most 2^(d-1).
  saved_tree room = saved_tree_with_room(d, static_cast<std::size_t>(nc), 0);
  for (int s = 0; s < 5; ++s) room.tree_sizes[static_cast<std::size_t>(s)] = tree.tree_sizes[static_cast<std::size_t>(s)];
  const long long bound = nq + static_cast<long long>(nc / 2) * (nq / 2);
  room.tree_sizes[4] = static_cast<int>(bound);
  room.vertex_values = zeroed_array<double>(static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(bound));
  for (int c = 0; c < nc; ++c) {
    room.cut_dimensions[static_cast<std::size_t>(c)] = tree.cut_dimensions[static_cast<std::size_t>(c)];
    room.cut_values[static_cast<std::size_t>(c)] = tree.cut_values[static_cast<std::size_t>(c)];
  }
  for (int k = 0; k < 2 * d; ++k) room.bounding_box[static_cast<std::size_t>(k)] = tree.bounding_box[static_cast<std::size_t>(k)];
  set_restored_lengths(room);
  // The restore replays the cuts against the bound, which it reports as a
  // disagreement of counts: the counts are those of the replay itself.
  const int disagree = restore_tree(ctx, room);
  static_cast<void>(disagree);
  ctx.log.clear();
  // The vectors are freed on every way out.
  struct release_vectors {
    engine_vectors& vectors;
    ~release_vectors() { vectors.release(); }
  } release{ctx.vectors};
  engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  if (e.nc != nc) return out;
  const replayed_cuts replayed = replay_cuts(ctx.log, e);
  ctx.log.clear();
  out.replayed = !replayed.damaged && replayed.refused == 0 && replayed.cells == nc;
  out.cells = replayed.cells;
  out.vertices = replayed.vertices;
  if (!out.replayed) return out;
  out.coordinates.resize(static_cast<std::size_t>(replayed.vertices) * static_cast<std::size_t>(d));
  for (int v = 1; v <= replayed.vertices; ++v)
    for (int k = 1; k <= d; ++k)
      out.coordinates[static_cast<std::size_t>(v - 1) * static_cast<std::size_t>(d) + static_cast<std::size_t>(k - 1)] =
          e.vertex_coord(v, k);
  out.cut_outside = first_cut_outside(e);
  return out;
}

int first_cut_outside_its_cell(fit_context& ctx, const saved_tree& tree) {
  const int status = restore_tree(ctx, tree);
  ctx.log.clear();
  const int cut = status != 0 ? 0 : first_cut_outside(make_engine_views(ctx.vectors.iv(), ctx.vectors.rv()));
  ctx.vectors.release();
  return cut;
}

}  // namespace quarvel
