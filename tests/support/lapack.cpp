/*
 * Wraps three LAPACK drivers for the tests. Each function copies the caller's matrix because the
 * driver overwrites its input, calls the driver with lwork = -1 to learn the workspace size, then
 * calls it again with a buffer of that size to do the work. A nonzero info from the second call
 * becomes a std::runtime_error.
 */
#include "support/lapack.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quarvel::testing {

std::vector<double> lapack_singular_values(const std::vector<double>& a, int rows, int cols) {
  std::vector<double> copy = a;
  const int lda = std::max(1, rows);
  std::vector<double> s(static_cast<size_t>(std::min(rows, cols)));
  int lwork = -1, info = 0;
  double query = 0;
  const int one = 1;
  double dummy = 0;
  // With "N" for both jobs no singular vectors are computed, so u and vt are not referenced; one
  // dummy with leading dimension 1 stands in for both. This call only stores the best workspace
  // size in query.
  dgesvd_("N", "N", &rows, &cols, copy.data(), &lda, s.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<size_t>(std::max(1, lwork)));
  dgesvd_("N", "N", &rows, &cols, copy.data(), &lda, s.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
          &info);
  if (info != 0) throw std::runtime_error("dgesvd failed");
  return s;
}

std::vector<double> lapack_least_squares(const std::vector<double>& a, int rows, int cols,
                                         const std::vector<double>& y, double rcond) {
  std::vector<double> copy = a;
  const int lda = std::max(1, rows);
  // dgelsd takes the right-hand side and returns the solution in the same array, so b needs the
  // larger length: with 3 rows and 5 columns, y fills 3 entries and the solution takes all 5.
  const int ldb = std::max(rows, cols);
  std::vector<double> b(static_cast<size_t>(ldb), 0.0);
  std::copy(y.begin(), y.end(), b.begin());
  std::vector<double> s(static_cast<size_t>(std::min(rows, cols)));
  int rank = 0, info = 0, lwork = -1;
  const int nrhs = 1;
  double query = 0;
  int iquery = 0;
  dgelsd_(&rows, &cols, &nrhs, copy.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, &query, &lwork, &iquery,
          &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<size_t>(std::max(1, lwork)));
  std::vector<int> iwork(static_cast<size_t>(std::max(1, iquery)));
  dgelsd_(&rows, &cols, &nrhs, copy.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, work.data(), &lwork,
          iwork.data(), &info);
  if (info != 0) throw std::runtime_error("dgelsd failed");
  // The solution is the first cols entries; when rows > cols, what follows is not part of it.
  b.resize(static_cast<size_t>(cols));
  return b;
}

lapack_pivoted_qr_result lapack_pivoted_qr(const std::vector<double>& a, int rows, int cols) {
  std::vector<double> copy = a;
  const int lda = std::max(1, rows);
  lapack_pivoted_qr_result out;
  // A zero entry on input marks a column as free to move; a nonzero one would pin that column to
  // the front.
  out.pivot.assign(static_cast<size_t>(cols), 0);
  std::vector<double> tau(static_cast<size_t>(std::max(1, std::min(rows, cols))));
  int lwork = -1, info = 0;
  double query = 0;
  dgeqp3_(&rows, &cols, copy.data(), &lda, out.pivot.data(), tau.data(), &query, &lwork, &info);
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<size_t>(std::max(1, lwork)));
  dgeqp3_(&rows, &cols, copy.data(), &lda, out.pivot.data(), tau.data(), work.data(), &lwork, &info);
  if (info != 0) throw std::runtime_error("dgeqp3 failed");
  // R lies in the upper triangle of copy, so its diagonal is at l + l * lda. The signs depend on
  // the reflectors, hence the absolute values.
  for (int l = 0; l < std::min(rows, cols); ++l)
    out.abs_diagonal.push_back(std::fabs(copy[static_cast<size_t>(l) + static_cast<size_t>(l) * lda]));
  return out;
}

}  // namespace quarvel::testing
