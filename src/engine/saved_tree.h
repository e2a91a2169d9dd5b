// A fitted k-d tree saved out of the engine vectors for later prediction,
// and its way back into fresh vectors.
#pragma once

#include <cstddef>

#include "engine/zeroed_array.h"

namespace quarvel {

class fit_context;
struct engine_vectors;

// Just enough of a built tree to rebuild it: the cuts, the box, the vertex
// values.  Entries are stored from index 0 (entry e of the 1-based
// description at index e - 1).  The arrays have room for vertex_capacity
// cells and vertices, of which a tree uses a few: they start as fresh zero
// pages (engine/zeroed_array.h), so that the room a tree does not use costs
// no memory.
struct saved_tree {
  zeroed_array<int> tree_sizes;        // 7: d, n, 2^d, cells, vertices, restored ivec and rvec lengths
  zeroed_array<int> cut_dimensions;    // vertex_capacity
  zeroed_array<double> cut_values;     // vertex_capacity
  zeroed_array<double> bounding_box;   // 2 * p
  zeroed_array<double> vertex_values;  // (p + 1) * vertex_capacity
};

// A zero saved tree in p predictors with room for `cells` cells and
// `vertices` vertices.  Throws std::bad_alloc.
saved_tree saved_tree_with_room(int p, std::size_t cells, std::size_t vertices);

// A zero saved tree with room for a fit of n observations in p predictors
// (vertex_capacity_for(n, p) cells and vertices).  Throws std::bad_alloc.
saved_tree allocate_saved_tree(int n, int p);

// Sets the saved lengths tree_sizes[5] and [6] to those of the vectors that
// restore_tree lays out for d = tree_sizes[0], tree_sizes[3] cells and
// tree_sizes[4] vertices (restored_layout): the tree tables and nothing else.
// Throws work_length_error when a length exceeds 2^31 - 1.
void set_restored_lengths(saved_tree& tree);

// Copies the sizes, the cuts, the bounding box and the vertex values of the
// tree in the engine vectors `vectors` into `tree`, which has room for them;
// the saved lengths are set_restored_lengths's.  Throws work_length_error
// as set_restored_lengths does.
void save_tree(engine_vectors& vectors, saved_tree& tree);

// Lays out fresh engine vectors in ctx for a saved tree and rebuilds it.
// Returns 0, or 193 (after reporting it to ctx's log) when the saved sizes
// cannot describe a tree (the vectors then hold no tree) or when its cuts do
// not replay into the saved cells and vertices (rebuild_tree).
int restore_tree(fit_context& ctx, const saved_tree& tree);

}  // namespace quarvel
