// Householder QR without pivoting of a tall matrix with few columns, with the
// transposed orthogonal factor applied to one vector, in one pass over the
// rows per reflection.
//
// qr_decompose and qr_apply make several passes over the rows for every
// reflection (the norm of the column, its scaling, a dot product and an
// update for each later column and for the vector), each summing its terms
// one after the other.  Here the pass that applies reflection l also forms
// the sums the next reflection needs (the squared norm of its column and the
// products of that column with the later columns and with the vector), in
// the interleaved partial sums of linalg/lane_sums.h.  The factors are
// stored as qr_decompose stores them, so that qr_apply works on them; they
// agree with those of qr_decompose to rounding (the sums are formed in
// another order), not bit for bit.
#pragma once

#include "linalg/qr.h"

namespace quarvel {

// The most columns qr_decompose_streamed factors.
constexpr int qr_streamed_max_cols = 15;

// Factors A S, S = diag(column_factor), into Q R without pivoting and
// replaces y by Q' y: what qr_decompose(f, cols, ..., mode 0) followed by
// qr_apply(f, cols, y, {qt_y = y}, qr_task_qt_y) leave for the matrix A S,
// to rounding.
//   f.a           (in/out) ld x cols: A on entry (unscaled); R and the
//                 Householder vectors of A S on return, stored as
//                 qr_decompose stores them.  Requires f.rows > cols.
//   f.aux         (out) cols: the leading elements of the Householder vectors.
//   cols          1..qr_streamed_max_cols.
//   column_factor (in) cols: the factor of each column (the reciprocal of
//                 its scale).
//   y             (in/out) f.rows: y on entry, Q' y on return.
//   first_sums    (in) cols + 1: the sums of step 1 over the columns of A S:
//                 [0] the squared norm of column 1, [c - 1] for c = 2..cols
//                 its product with column c, [cols] its product with y.
// The reduction stops at a step whose squared column norm lies outside
// [2^-600, 2^600] or is not a number: there qr_decompose's norm, with its
// guards against underflow and overflow, and its rule for a zero column
// decide.  Returns 0 when the factors are complete, or the step l at which
// the reduction stopped: steps 1..l-1 are done and nothing of step l, so
// with l = 1 f.a and y are unchanged.
int qr_decompose_streamed(const qr_factors& f, int cols, const double* column_factor, double* y,
                          const double* first_sums);

}  // namespace quarvel
