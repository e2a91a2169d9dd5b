#include "front/predict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/machine.h"
#include "engine/workspace.h"
#include "front/fit_driver.h"
#include "front/predict_internal.h"
#include "front/raw_fit.h"
#include "localfit/tree_fit.h"
#include "support/front_calls.h"
#include "support/reference_loess.h"
#include "support/option_words.h"
#include "engine/context.h"

namespace quarvel {
namespace {

using testing::make_smooth_data;
using testing::smooth_data;

// Returns the record even when the fit fails. EXPECT_EQ is used because the ASSERT macros return
// without a value and so cannot stand in a function that returns one.
fit_record fitted_record(const smooth_data& d, int n, int p) {
  fit_record r;
  model_setup(d.x.data(), d.y.data(), n, p, r);
  EXPECT_EQ(fit_model(r), 0);
  return r;
}

TEST(RestoreTree, RebuildsTheTreeOfTheBuild) {
  fit_context ctx;
  for (int d = 1; d <= 3; ++d) {
    const int n = 400;
    smooth_data data = make_smooth_data(n, d, 0.1, 50 + unsigned(d));
    std::vector<int> term_degree(size_t(d), 2);
    engine_workspace(ctx, engine_request{d, n, 0.75, 1, d, vec1<const int>(term_degree.data(), d), 0, 0});
    ctx.vectors.rv()(rslot::leaf_fraction) = 0.75 * 0.05;
    std::vector<double> w(static_cast<size_t>(n), 1.0), diag(static_cast<size_t>(n));
    build_and_fit(ctx, mat1<const double>(data.x.data(), n, d), vec1<const double>(data.y.data(), n), vec1<const double>(w.data(), n), vec1<double>(diag.data(), n), 0);
    engine_views built = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
    ASSERT_GT(built.nc, 7) << "the tree should have several levels";
    saved_tree tree;
    const size_t V = size_t(built.vertex_capacity);
    tree.tree_sizes.assign(7, 0);
    tree.cut_dimensions.assign(V, 0);
    tree.cut_values.assign(V, 0);
    tree.bounding_box.assign(size_t(2 * d), 0);
    tree.vertex_values.assign(size_t(d + 1) * V, 0);
    save_tree(ctx.vectors, tree);
    // Keep the build's tables before the vectors are replaced.
    const std::vector<int> ivec_built(ctx.vectors.ivec.begin(), ctx.vectors.ivec.end());
    const std::vector<double> rvec_built(ctx.vectors.rvec.begin(), ctx.vectors.rvec.end());
    ctx.vectors.release();

    ctx.log.clear();
    ASSERT_EQ(restore_tree(ctx, tree), 0);
    EXPECT_EQ(ctx.log.error_count(193), 0);
    std::vector<int> ivec_build_copy = ivec_built;
    std::vector<double> rvec_build_copy = rvec_built;
    engine_views b = make_engine_views(vec1<int>(ivec_build_copy.data(), index_t(ivec_build_copy.size())),
                                       vec1<double>(rvec_build_copy.data(), index_t(rvec_build_copy.size())));
    engine_views r = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
    ASSERT_EQ(r.nc, b.nc);
    ASSERT_EQ(r.nv, b.nv);
    for (int c = 1; c <= b.nc; ++c) {
      EXPECT_EQ(r.split_dim(c), b.split_dim(c));
      EXPECT_EQ(r.split_value(c), b.split_value(c));
      for (int q = 1; q <= b.nq; ++q) EXPECT_EQ(r.cell_vertex(q, c), b.cell_vertex(q, c));
      if (b.split_dim(c) != 0) {
        EXPECT_EQ(r.lower_child(c), b.lower_child(c));
        EXPECT_EQ(r.upper_child(c), b.upper_child(c));
      }
    }
    for (int v = 1; v <= b.nv; ++v)
      for (int k = 1; k <= d; ++k) EXPECT_EQ(r.vertex_coord(v, k), b.vertex_coord(v, k));
    ctx.vectors.release();

    // Counts that disagree with the cuts are reported.
    saved_tree bad = tree;
    bad.tree_sizes[4] -= 1;
    ctx.log.clear();
    restore_tree(ctx, bad);
    EXPECT_GE(ctx.log.error_count(193), 1);
    ctx.vectors.release();
  }
}

TEST(Predict, AtTheDataPointsReproducesTheFitExactly) {
  for (int p = 1; p <= 3; ++p) {
    const int n = 300;
    smooth_data d = make_smooth_data(n, p, 0.1, 60 + unsigned(p));
    fit_record r = fitted_record(d, n, p);
    std::vector<double> points = d.x;
    prediction_record pr;
    predict(points.data(), n, r, pr, 0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(pr.values[size_t(i)], r.outputs.fitted[size_t(i)]) << p << " " << i;
    // The caller's points now hold the scaled coordinates.
    for (int j = 0; j < p; ++j)
      EXPECT_EQ(points[size_t(j * n)], d.x[size_t(j * n)] / r.outputs.predictor_scales[size_t(j)]);
    EXPECT_DOUBLE_EQ(pr.lookup_df, r.outputs.first_delta * r.outputs.first_delta / r.outputs.second_delta);
    prediction_release(pr);
  }
}

TEST(Predict, StandardErrorsArePositiveAndSmallerWhereDataAreDense) {
  // Dense data on [0, 0.5], sparse on [0.5, 1].
  const int n = 300;
  smooth_data d = make_smooth_data(n, 1, 0.1, 70);
  for (int i = 0; i < n; ++i) d.x[size_t(i)] = i < 270 ? 0.5 * d.x[size_t(i)] : 0.5 + 0.5 * d.x[size_t(i)];
  for (const char* surface : {"interpolate", "direct"}) {
    fit_record r;
    model_setup(d.x.data(), d.y.data(), n, 1, r);
    r.control.surface = testing::word(surface);
    ASSERT_EQ(fit_model(r), 0);
    std::vector<double> points = {0.25, 0.75};
    prediction_record pr;
    predict(points.data(), 2, r, pr, 1);
    EXPECT_GT(pr.standard_errors[0], 0.0) << surface;
    EXPECT_LT(pr.standard_errors[0], pr.standard_errors[1]) << surface;
    // With unit weights the standard error is the residual scale times the
    // norm of the operator row, which lies between 1/sqrt(n) and 1.
    EXPECT_GT(pr.standard_errors[0], r.outputs.residual_sd / std::sqrt(double(n)));
    EXPECT_LT(pr.standard_errors[1], r.outputs.residual_sd);
  }
}

TEST(Predict, DirectAndInterpolatedAgreeOnSmoothData) {
  const int n = 400, p = 2, m = 50;
  smooth_data d = make_smooth_data(n, p, 0.05, 80);
  smooth_data grid = make_smooth_data(m, p, 0.0, 81);
  for (double& v : grid.x) v = 0.1 + 0.8 * v;
  std::vector<double> values[2];
  int which = 0;
  for (const char* surface : {"interpolate", "direct"}) {
    fit_record r;
    model_setup(d.x.data(), d.y.data(), n, p, r);
    r.control.surface = testing::word(surface);
    ASSERT_EQ(fit_model(r), 0);
    std::vector<double> points = grid.x;
    prediction_record pr;
    predict(points.data(), m, r, pr, 0);
    values[which++].assign(pr.values.begin(), pr.values.end());
  }
  const double range = *std::max_element(d.y.begin(), d.y.end()) - *std::min_element(d.y.begin(), d.y.end());
  for (int q = 0; q < m; ++q) EXPECT_NEAR(values[0][size_t(q)], values[1][size_t(q)], 0.04 * range);
}

// A prediction reads the fit and changes nothing in it: with prior weights
// other than 1, predictions repeat bitwise, and a direct prediction at the
// data points gives the fitted values (the weights of the fit's last pass),
// with or without standard errors.
TEST(Predict, RepeatsBitwiseAndLeavesTheFitUnchanged) {
  const int n = 120, p = 2;
  smooth_data d = make_smooth_data(n, p, 0.2, 95);
  for (const char* surface : {"direct", "interpolate"}) {
    for (const char* family : {"gaussian", "symmetric"}) {
      SCOPED_TRACE(std::string(surface) + " " + family);
      fit_record r;
      model_setup(d.x.data(), d.y.data(), n, p, r);
      for (int i = 0; i < n; ++i) r.inputs.prior_weights[size_t(i)] = i % 7 == 3 ? 0.0 : 0.25 + (i % 5) * 0.5;
      r.control.surface = testing::word(surface);
      r.model.family = testing::word(family);
      ASSERT_EQ(fit_model(r), 0);
      const large_vector<double> weights = r.outputs.robust_weights, prior = r.inputs.prior_weights,
                                 fitted = r.outputs.fitted;
      const zeroed_array<double> vertex_values = r.tree.vertex_values;
      std::vector<std::vector<double>> values, errors;
      for (int se : {0, 0, 1, 1}) {
        std::vector<double> points = d.x;
        prediction_record pr;
        predict(points.data(), n, r, pr, se);
        values.emplace_back(pr.values.begin(), pr.values.end());
        if (se != 0) errors.emplace_back(pr.standard_errors.begin(), pr.standard_errors.end());
      }
      for (const std::vector<double>& v : values) EXPECT_EQ(v, std::vector<double>(fitted.begin(), fitted.end()));
      EXPECT_EQ(errors[0], errors[1]);
      EXPECT_EQ(r.outputs.robust_weights, weights);
      EXPECT_EQ(r.inputs.prior_weights, prior);
      EXPECT_EQ(r.outputs.fitted, fitted);
      EXPECT_TRUE(std::equal(vertex_values.begin(), vertex_values.end(), r.tree.vertex_values.begin()));
    }
  }
}

// Standard errors under unequal prior weights: with Var(y_j) = sigma^2 / w_j
// the spread of a fitted value over replicate responses is
// sigma * sqrt(sum_j L_qj^2 / w_j).  The reported standard error with the
// true sigma in place of the residual scale must match the spread seen over
// replicates fitted one by one (a relative sampling error of about
// 1 / sqrt(2 R)).
TEST(Predict, StandardErrorsMatchTheSpreadOverReplicates) {
  const int n = 60, m = 4, replicates = 2000;
  const double sigma = 0.5;
  smooth_data d = make_smooth_data(n, 1, 0.0, 97);
  std::vector<double> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[size_t(i)] = i % 9 == 4 ? 0.0 : i % 3 == 0 ? 0.25 : i % 3 == 1 ? 1.0 : 4.0;
  const std::vector<double> z = {0.2, 0.4, 0.65, 0.9};
  std::mt19937_64 gen(98);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (const char* surface : {"direct", "interpolate"}) {
    SCOPED_TRACE(surface);
    auto fit_at_points = [&](const std::vector<double>& y, int se, std::vector<double>* errors) {
      fit_record r;
      model_setup(d.x.data(), y.data(), n, 1, r);
      std::copy(w.begin(), w.end(), r.inputs.prior_weights.begin());
      r.control.surface = testing::word(surface);
      EXPECT_EQ(fit_model(r), 0);
      std::vector<double> points = z;
      prediction_record pr;
      predict(points.data(), m, r, pr, se);
      if (errors != nullptr)
        for (int q = 0; q < m; ++q) (*errors)[size_t(q)] = pr.standard_errors[size_t(q)] / r.outputs.residual_sd;
      return std::vector<double>(pr.values.begin(), pr.values.end());
    };
    std::vector<double> row_norm(static_cast<size_t>(m));
    fit_at_points(d.y, 1, &row_norm);
    std::vector<double> sum(static_cast<size_t>(m), 0.0), squares(static_cast<size_t>(m), 0.0);
    for (int r = 0; r < replicates; ++r) {
      std::vector<double> y = d.y;
      for (int i = 0; i < n; ++i)
        if (w[size_t(i)] > 0) y[size_t(i)] += sigma * normal(gen) / std::sqrt(w[size_t(i)]);
      const std::vector<double> v = fit_at_points(y, 0, nullptr);
      for (int q = 0; q < m; ++q) {
        sum[size_t(q)] += v[size_t(q)];
        squares[size_t(q)] += v[size_t(q)] * v[size_t(q)];
      }
    }
    for (int q = 0; q < m; ++q) {
      const double mean = sum[size_t(q)] / replicates;
      const double spread = std::sqrt((squares[size_t(q)] - replicates * mean * mean) / (replicates - 1));
      EXPECT_NEAR(spread / (sigma * row_norm[size_t(q)]), 1.0, 0.08) << "point " << z[size_t(q)];
    }
  }
}

TEST(Predict, NoNewPointsWriteNothing) {
  smooth_data d = make_smooth_data(50, 2, 0.1, 90);
  fit_record r = fitted_record(d, 50, 2);
  prediction_record pr;
  predict(nullptr, 0, r, pr, 0);
  EXPECT_TRUE(pr.values.empty());
}

}  // namespace
}  // namespace quarvel
