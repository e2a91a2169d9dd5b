// Local fits over large neighbourhoods made block by block of rows.
//
// The weighted design of a neighbourhood of k rows is formed and factored in
// blocks of consecutive rows (each small enough to stay in cache while it is
// formed and factored): every block's Householder QR (one pass over its
// rows per reflection) leaves a triangle and its rotated responses, and the triangles, stacked in block order, are
// factored once more into the triangle of the whole design (a QR of the
// triangles of a partition of the rows is a QR of all of them).  The
// columns' sums of squares are added per block, then in block order.  The
// blocks are the same whatever the number of threads that form them, so the
// fit is bitwise the same on every number of threads.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/parallel.h"
#include "linalg/index1.h"
#include "localfit/local_fit.h"

namespace quarvel {

class diagnostics;
struct work_thresholds;

// The per-block results of a blocked fit and the selection's counts, grown
// on demand.
struct blocked_fit_work {
  std::vector<double> triangles;  // term_count x term_count per block, then the stack of them
  std::vector<double> rotated;    // term_count per block
  std::vector<double> squares;    // term_count per block
  std::vector<int> flags;         // per block: 1 a positive weight, 2 a NaN weight
  std::vector<int> counts;        // the selection's (select_nearest_split)
  // Per member of the team: the design, weighted responses and root
  // weights of the block it forms, which stay in its cache from forming
  // to factoring.
  std::vector<double> member_rows;
};

// Whether the fits of `model` with term_count terms are made in blocks of
// the thresholds' blocked_fit_rows rows (engine/context.h): the
// neighbourhood holds blocked_fit_min_neighbours and at least one block, and
// the polynomial is one of local_fit's (degree 0 to 2, term_count its column
// count for degree 0 and 1, at most 15 columns).  Whether a fit is made in
// blocks depends on its neighbourhood alone, never on the threads, so the
// fits are the same on every machine and thread count.
bool blocked_fit_applies(const work_thresholds& thresholds, const local_model& model, int term_count);

// The local fit of local_fit (local_fit.h) at fit_point, made in blocks of
// ctx's blocked_fit_rows rows, its passes over the observations and blocks
// spread over the threads of `team`; the neighbourhood is
// listed in observation order.  On return as after local_fit, except that
// work.weighted_response, work.design and work.neighbour_weight are left
// alone (each block is formed and factored in its team member's scratch;
// nothing that the fit's value needs reads them).  Fits the blocks cannot make as
// local_fit would (a neighbourhood the rule grows (engine/nearest.h), a
// radius that is not positive or overflows, no weight or a NaN weight, a block sum outside the range of the
// streamed reduction (linalg/qr_streamed.h), a column whose norm under- or
// overflows, a near-singular design with slopes, a failed SVD) are handed
// to local_fit whole.
void blocked_local_fit(fit_context& ctx, const local_model& model, vec1<const double> fit_point, local_work& work,
                       fit_scratch& scratch, int& term_count, fit_account account, vec0<double> coefficients,
                       section_team& team, blocked_fit_work& blocks);

// The pieces of a blocked fit, also for fits whose rows lie in several
// places (each piece of the data factors its own rows; the triangles are
// stacked in the order of the pieces and factored once more).
//
// form_blocks: rows 1..rows_in_all of work.neighbour_order (root weights
// from work.distance under the squared radius rho, the design of the tc
// columns of `terms` centred at `centre`) in blocks of `rows` rows (at
// least one block; the last takes the rows past the others), each formed
// and factored on its own by a member of `team`: block b's triangle (tc x
// tc), rotated responses, column sums of squares and flags (1 a positive
// root weight, 2 a NaN one, 4 not factored) into its slots of `blocks`.
// With `plain`, a block the streamed reduction cannot factor (a column
// whose sums under- or overflow) is formed again and factored by
// qr_decompose, and a block of at most tc rows keeps its rows, zero rows
// below them; without it such a block is flagged 4.  With `along` (a
// neighbourhood found along the sorted coordinate of local_model::
// sorted_along) the rows are read by its positions in place of
// work.neighbour_order.  Returns the number of blocks.
int form_blocks(const local_model& model, vec1<const double> centre, const local_work& work, double rho,
                const polynomial_term* terms, int tc, int rows_in_all, int rows, section_team& team,
                blocked_fit_work& blocks, bool plain, const sorted_neighbourhood* along = nullptr);

// The triangles of blocks 0..count-1 of `blocks` (tc x tc each) and their
// rotated responses, stacked in block order and factored by a Householder
// QR: the triangle of all their rows in the first tc rows of the returned
// stack (count tc x tc), their rotated responses in the first tc entries of
// blocks.rotated (a QR of the triangles of a partition of the rows is a QR
// of all of them).
mat1<const double> factor_stacked_triangles(blocked_fit_work& blocks, int count, int tc);

// The SVD of the triangle (upper tc x tc part) with column c divided by
// scale(c), left vectors over it, into scratch, and the pseudoinverse
// tolerance 100 eps sigma(1).  Returns false when the SVD fails.
bool factor_scaled_triangle(mat1<const double> triangle, int tc, vec1<const double> scale, fit_scratch& scratch);

// Undoes the column scaling in the right vectors of scratch: row j divided
// by scale(j).
void unscale_right_vectors(int tc, vec1<const double> scale, fit_scratch& scratch);

// blocked_local_fit in steps, for the fits of a model whose observations
// lie sorted along the one coordinate of its distances
// (local_model::sorted_along), so that the blocks of many fits may run in
// one section: the plan of a fit (its neighbourhood; blocks 0 when the
// blocks cannot make it: a radius that is not positive or overflows, a
// neighbourhood the rule grows), its blocks (each formed and factored on
// any thread, in a scratch of along_block_scratch doubles of that thread's,
// into `blocks` sized by size_along_blocks), then the rest of the fit from
// its blocks (finish_blocked_fit: true with the outputs of
// blocked_local_fit, its reports to `log`, false when local_fit must make
// the fit whole, nothing written).
struct blocked_plan {
  sorted_neighbourhood along;
  double rho = 0.0;
  int blocks = 0;
};
blocked_plan plan_blocked_along(const local_model& model, vec1<const double> fit_point, int rows);
std::size_t along_block_scratch(const local_model& model, const blocked_plan& plan, int rows);
void size_along_blocks(const local_model& model, const blocked_plan& plan, blocked_fit_work& blocks);
void form_along_block(const local_model& model, vec1<const double> fit_point, const blocked_plan& plan, int rows,
                      int b, double* rows_scratch, blocked_fit_work& blocks);
bool finish_blocked_fit(diagnostics& log, const local_model& model, vec1<const double> fit_point,
                        fit_scratch& scratch, int& term_count, fit_account account, vec0<double> coefficients,
                        double rho, int count, blocked_fit_work& blocks);

}  // namespace quarvel
