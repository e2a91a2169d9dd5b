// Independent reference computations through LAPACK (Fortran interface),
// used only by the tests.
#pragma once

#include <vector>

extern "C" {
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
            const int* ldb, double* work, const int* lwork, int* info);
void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
             double* s, const double* rcond, int* rank, double* work, const int* lwork, int* iwork, int* info);
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau, double* work,
             const int* lwork, int* info);
}

namespace quarvel::testing {

// Singular values of the rows x cols column-major matrix a (LAPACK dgesvd).
std::vector<double> lapack_singular_values(const std::vector<double>& a, int rows, int cols);

// Minimum-norm least-squares solution of A b = y (LAPACK dgelsd with
// reciprocal condition rcond); A is rows x cols column-major.
std::vector<double> lapack_least_squares(const std::vector<double>& a, int rows, int cols,
                                         const std::vector<double>& y, double rcond = -1.0);

// QR decomposition with column pivoting by largest remaining norm (LAPACK
// dgeqp3, every column free) of the rows x cols column-major matrix a: the
// permutation (1-based input column of each position) and |R(l, l)|.
struct lapack_pivoted_qr_result {
  std::vector<int> pivot;
  std::vector<double> abs_diagonal;
};
lapack_pivoted_qr_result lapack_pivoted_qr(const std::vector<double>& a, int rows, int cols);

}  // namespace quarvel::testing
