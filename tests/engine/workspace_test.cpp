#include "engine/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine.h"
#include "engine/context.h"

namespace quarvel {
namespace {

std::vector<int> degrees_of(int d, int degree) { return std::vector<int>(static_cast<std::size_t>(d), degree); }

void make(fit_context& ctx, int d, int n, double span, int degree, int keep, std::vector<int> term_degree = {}) {
  if (term_degree.empty()) term_degree = degrees_of(d, degree);
  engine_workspace(ctx, engine_request{d, n, span, degree, d, vec1<const int>(term_degree.data(), d), 0, keep});
}

int slot(fit_context& ctx, int s) { return ctx.vectors.iv()(s); }

TEST(EngineWorkspace, WorkedSizesTwoPredictors) {
  fit_context ctx;
  ctx.log.clear();
  make(ctx, 2, 50, 0.75, 1, 0);
  EXPECT_TRUE(ctx.log.entries().empty());
  EXPECT_EQ(slot(ctx, islot::vertex_capacity), 200);
  EXPECT_EQ(slot(ctx, islot::cell_capacity), 200);
  EXPECT_EQ(slot(ctx, islot::corner_count), 4);
  EXPECT_EQ(slot(ctx, islot::neighbour_count), 37);
  EXPECT_EQ(slot(ctx, islot::term_count), 3);
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.ivec.size()), 8 * 200 + 100 + 50);
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.rvec.size()), 9 * 200 + 50 + 5 * 37 + 50);
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.ivec.size()), static_cast<std::int64_t>(ctx.vectors.ivec.size()));
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.rvec.size()), static_cast<std::int64_t>(ctx.vectors.rvec.size()));
  EXPECT_EQ(ctx.vectors.stat_term_count, 3);

  EXPECT_EQ(slot(ctx, islot::dimension), 2);
  EXPECT_EQ(slot(ctx, islot::point_count), 50);
  EXPECT_EQ(slot(ctx, islot::engine_state), state_parameters_set);
  EXPECT_EQ(slot(ctx, islot::kernel), 1);
  EXPECT_EQ(slot(ctx, islot::fit_degree), 1);
  EXPECT_EQ(slot(ctx, islot::pseudoinverse_count), 0);
  EXPECT_EQ(slot(ctx, islot::cell_count), 0);
  EXPECT_EQ(slot(ctx, islot::vertex_count), 0);
  const vec1<double> rv = ctx.vectors.rv();
  EXPECT_EQ(rv(rslot::neighbourhood_span), 0.75);
  EXPECT_EQ(rv(rslot::leaf_fraction), 0.05);
  EXPECT_EQ(rv(rslot::diameter_floor), 0.0);
  EXPECT_EQ(rv(rslot::min_reciprocal_condition), 1.0);
  for (int s = 5; s <= header_slots; ++s) EXPECT_EQ(rv(s), 0.0) << "real slot " << s;

  // The starts of the worked layout, one by one; the cell corner table comes
  // last in the integer vector.
  EXPECT_EQ(slot(ctx, islot::split_dim_at), 50);
  EXPECT_EQ(slot(ctx, islot::upper_child_at), 250);
  EXPECT_EQ(slot(ctx, islot::lower_child_at), 450);
  EXPECT_EQ(slot(ctx, islot::permutation_at), 650);
  EXPECT_EQ(slot(ctx, islot::vertex_origin_at), 700);
  EXPECT_EQ(slot(ctx, islot::operator_index_at), 900);
  EXPECT_EQ(slot(ctx, islot::neighbour_order_at), 900);
  EXPECT_EQ(slot(ctx, islot::cell_vertex_at), 950);
  EXPECT_EQ(slot(ctx, islot::vertex_coord_at), 50);
  EXPECT_EQ(slot(ctx, islot::vertex_value_at), 450);
  EXPECT_EQ(slot(ctx, islot::split_value_at), 1050);
  EXPECT_EQ(slot(ctx, islot::distance_at), 1250);
  EXPECT_EQ(slot(ctx, islot::weighted_response_at), 1300);
  EXPECT_EQ(slot(ctx, islot::design_at), 1337);
  EXPECT_EQ(slot(ctx, islot::vertex_diag_at), 1448);
  EXPECT_EQ(slot(ctx, islot::operator_value_at), 2048);
  EXPECT_EQ(slot(ctx, islot::neighbour_weight_at), 2048);

  // Each length is one more than the highest element the layout uses.
  EXPECT_EQ(slot(ctx, islot::cell_vertex_at) + 4 * 200 - 1, static_cast<std::int64_t>(ctx.vectors.ivec.size()) - 1);
  EXPECT_EQ(slot(ctx, islot::neighbour_weight_at) + 37 - 1, static_cast<std::int64_t>(ctx.vectors.rvec.size()) - 1);

  const engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(e.permutation(i), i);
}

TEST(EngineWorkspace, CapacityFollowsLargeN) {
  fit_context ctx;
  make(ctx, 1, 1000, 0.3, 2, 0);
  EXPECT_EQ(slot(ctx, islot::vertex_capacity), 1000);
  EXPECT_EQ(slot(ctx, islot::cell_capacity), 1000);
  EXPECT_EQ(slot(ctx, islot::neighbour_count), 300);
  EXPECT_EQ(slot(ctx, islot::term_count), 3);
}

// Small spans give an empty neighbourhood without a report; spans above 1
// are capped at n.
TEST(EngineWorkspace, NeighbourhoodSizeLimits) {
  fit_context ctx;
  const struct {
    int n;
    double span, k;
  } cases[] = {{10, 0.05, 0}, {10, 0.1, 1}, {10, 0.99, 9}, {10, 1.0, 10}, {10, 2.5, 10}, {250, 0.5, 125}};
  for (const auto& c : cases) {
    ctx.log.clear();
    make(ctx, 2, c.n, c.span, 1, 0);
    EXPECT_EQ(slot(ctx, islot::neighbour_count), c.k) << "n " << c.n << " span " << c.span;
    EXPECT_TRUE(ctx.log.entries().empty());
  }
}

TEST(EngineWorkspace, KeepOperatorMakesRoomForTheOperator) {
  fit_context ctx;
  const int d = 2, n = 50, V = 200, K = 37;
  make(ctx, d, n, 0.75, 1, 0);
  const std::int64_t off_ivec = static_cast<std::int64_t>(ctx.vectors.ivec.size()), off_rvec = static_cast<std::int64_t>(ctx.vectors.rvec.size());
  EXPECT_EQ(slot(ctx, islot::neighbour_order_at), slot(ctx, islot::operator_index_at));
  EXPECT_EQ(slot(ctx, islot::neighbour_weight_at), slot(ctx, islot::operator_value_at));
  EXPECT_EQ(make_engine_views(ctx.vectors.iv(), ctx.vectors.rv()).operator_index.size(), 0);
  EXPECT_EQ(make_engine_views(ctx.vectors.iv(), ctx.vectors.rv()).operator_value.size(), 0);

  make(ctx, d, n, 0.75, 1, 1);
  EXPECT_EQ(slot(ctx, islot::neighbour_order_at) - slot(ctx, islot::operator_index_at), K * V);
  EXPECT_EQ(slot(ctx, islot::neighbour_weight_at) - slot(ctx, islot::operator_value_at), (d + 1) * V * K);
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.ivec.size()) - off_ivec, K * V);
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.rvec.size()) - off_rvec, (d + 1) * K * V);
  const engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  EXPECT_EQ(e.operator_index.size(), K * V);
  EXPECT_EQ(e.operator_value.size(), (d + 1) * V * K);
}

// Layouts far past 2^31 entries, computed without allocating: each vector's
// sub-arrays in storage order, each starting where the previous one ends,
// the last ending one element before the vector's length.
std::vector<std::pair<const char*, std::int64_t>> ivec_order(const engine_layout& l) {
  return {{"split_dim", l.split_dim_at},           {"upper_child", l.upper_child_at},
          {"lower_child", l.lower_child_at},       {"permutation", l.permutation_at},
          {"vertex_origin", l.vertex_origin_at},   {"operator_index", l.operator_index_at},
          {"neighbour_order", l.neighbour_order_at}, {"cell_vertex", l.cell_vertex_at}};
}
std::vector<std::pair<const char*, std::int64_t>> rvec_order(const engine_layout& l) {
  return {{"vertex_coord", l.vertex_coord_at},       {"vertex_value", l.vertex_value_at},
          {"split_value", l.split_value_at},         {"distance", l.distance_at},
          {"weighted_response", l.weighted_response_at}, {"design", l.design_at},
          {"vertex_diag", l.vertex_diag_at},         {"operator_value", l.operator_value_at},
          {"neighbour_weight", l.neighbour_weight_at}};
}

// Eight predictors at 9 and 30 million observations: the integer vector
// (2^8 + 6 entries per observation) passes 2^31 entries, the starts do not.
// Sizes are formed independently of fit_layout, from d, n, V, K and T.
TEST(EngineWorkspace, WideLayoutForEightPredictors) {
  const std::int64_t largest_slot = std::numeric_limits<int>::max();
  const int d = 8;
  for (const int n : {9000000, 30000000}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::int64_t V = n, nq = 256, K = floor_to_int(0.75 * n), T = d + 1, N = n;
    EXPECT_EQ(vertex_capacity_for(n, d), n);
    const engine_layout l = fit_layout(d, n, static_cast<int>(V), static_cast<int>(K), 1, 0);
    EXPECT_EQ(l.ivec_length, (nq + 4) * V + 2 * N + 50);
    EXPECT_EQ(l.rvec_length, (3 * d + 3) * V + N + (T + 2) * K + 50);
    EXPECT_GT(l.ivec_length, largest_slot);
    EXPECT_TRUE(starts_fit_slots(l));
    const std::int64_t isizes[] = {V, V, V, N, V, 0, N, nq * V};
    const std::int64_t rsizes[] = {d * V, (d + 1) * V, V, N, K, T * K, (d + 1) * V, 0, K};
    auto walk = [](const std::vector<std::pair<const char*, std::int64_t>>& order, const std::int64_t* sizes,
                   std::int64_t length) {
      std::int64_t at = header_slots + 1;
      for (std::size_t j = 0; j < order.size(); ++j) {
        EXPECT_EQ(order[j].second, at) << order[j].first;
        EXPECT_GT(order[j].second, 0) << order[j].first;
        at += sizes[j];
      }
      EXPECT_EQ(at, length) << "the last sub-array must end one element before the length";
    };
    walk(ivec_order(l), isizes, l.ivec_length);
    walk(rvec_order(l), rsizes, l.rvec_length);
    // The vectors a saved tree of such a fit needs are small: a tree of the
    // entry's leaf size has a few dozen cells.
    const engine_layout r = restored_layout(d, 31, 2000);
    EXPECT_EQ(r.ivec_length, 49 + 3 * 31 + nq * 31);
    EXPECT_EQ(r.rvec_length, 49 + 2000 * (2 * d + 1) + 31);
  }
}

// Past the 32-bit starts a request is refused before anything is allocated
// or written.  With the corner table last, the real vector's last start binds
// for every d (span 0.75, degree 1): 50 + (3d + 4) n + (d + 2) floor(0.75 n)
// <= 2^31 - 1.  At the bound the layout fits; one more is refused.  n =
// 8.26e6 with d = 8, once refused by the 32-bit lengths, now fits.
TEST(EngineWorkspace, StartsBeyondTheSlotsAreRefused) {
  fit_context ctx;
  const std::int64_t largest_slot = std::numeric_limits<int>::max();
  auto last_start = [](std::int64_t d, std::int64_t n) {
    return 50 + (3 * d + 4) * n + (d + 2) * ((3 * n) / 4);
  };
  for (int d = 1; d <= 8; ++d) {
    std::int64_t bound = (largest_slot - 50) * 4 / (12 * d + 16 + 3 * (d + 2));
    while (last_start(d, bound + 1) <= largest_slot) ++bound;
    while (last_start(d, bound) > largest_slot) --bound;
    for (const std::int64_t count : {bound, bound + 1}) {
      SCOPED_TRACE("d = " + std::to_string(d) + ", n = " + std::to_string(count));
      const int n = static_cast<int>(count);
      const engine_layout l = fit_layout(d, n, vertex_capacity_for(n, d), floor_to_int(0.75 * n), 1, 0);
      EXPECT_EQ(l.neighbour_weight_at, last_start(d, count));
      EXPECT_GT(l.neighbour_weight_at, l.cell_vertex_at);
      EXPECT_EQ(starts_fit_slots(l), count == bound);
      if (count == bound) continue;  // allocating it is left to the large fits
      make(ctx, 2, 50, 0.75, 1, 0);
      const std::int64_t before_ivec = static_cast<std::int64_t>(ctx.vectors.ivec.size()), before_rvec = static_cast<std::int64_t>(ctx.vectors.rvec.size());
      try {
        make(ctx, d, n, 0.75, 1, 0);
        ADD_FAILURE() << "not refused";
      } catch (const work_length_error& e) {
        EXPECT_NE(std::string(e.what()).find("32-bit slot"), std::string::npos) << e.what();
      }
      EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.ivec.size()), before_ivec);
      EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.rvec.size()), before_rvec);
      EXPECT_EQ(slot(ctx, islot::point_count), 50);
    }
  }
  EXPECT_TRUE(starts_fit_slots(fit_layout(8, 8260000, 8260000, floor_to_int(0.75 * 8260000), 1, 0)));
}

TEST(EngineWorkspace, CallerTermDegreesAndDistanceDims) {
  fit_context ctx;
  const std::vector<int> td = {0, 1, 2};
  engine_workspace(ctx, engine_request{3, 40, 0.5, 2, 2, vec1<const int>(td.data(), 3), 1, 0});
  EXPECT_EQ(slot(ctx, islot::term_degree), 0);
  EXPECT_EQ(slot(ctx, islot::term_degree + 1), 1);
  EXPECT_EQ(slot(ctx, islot::term_degree + 2), 2);
  for (int s = 44; s <= 49; ++s) EXPECT_EQ(slot(ctx, s), 2) << "slot " << s;
  EXPECT_EQ(slot(ctx, islot::distance_dims), 2);
  EXPECT_EQ(slot(ctx, islot::term_count), 10);
  EXPECT_EQ(ctx.vectors.stat_term_count, 9);
}

TEST(EngineWorkspace, DegreeZeroHasOneTermButIsSizedForLinear) {
  fit_context ctx;
  make(ctx, 2, 50, 0.75, 0, 0);
  EXPECT_EQ(slot(ctx, islot::term_count), 1);
  EXPECT_EQ(ctx.vectors.stat_term_count, 3);
  EXPECT_EQ(static_cast<std::int64_t>(ctx.vectors.rvec.size()), 9 * 200 + 50 + 5 * 37 + 50);
  // Two unused design columns of 37 rows lie at the end of the real vector.
  EXPECT_EQ(slot(ctx, islot::neighbour_weight_at) + 37 - 1, static_cast<std::int64_t>(ctx.vectors.rvec.size()) - 1 - 2 * 37);
}

struct layout_case {
  const char* name;
  int d, n;
  double span;
  int degree, keep;
};

class EngineLayout : public ::testing::TestWithParam<layout_case> {};

struct piece {
  const char* name;
  const void* p;
  index_t size;
};

// The views of make_engine_views cover elements 50.. of both vectors one
// after another, without gap or overlap, and end one element before the end
// of each vector (and before the unused design columns of degree 0).
TEST_P(EngineLayout, ViewsTileTheVectors) {
  fit_context ctx;
  const layout_case c = GetParam();
  ctx.log.clear();
  make(ctx, c.d, c.n, c.span, c.degree, c.keep);
  EXPECT_TRUE(ctx.log.entries().empty());
  const engine_views e = make_engine_views(ctx.vectors.iv(), ctx.vectors.rv());
  const index_t V = std::max(c.n, 200), nq = 1 << c.d, K = slot(ctx, islot::neighbour_count);
  const index_t T = slot(ctx, islot::term_count);
  const index_t kept = c.keep != 0 ? K : 0;
  EXPECT_EQ(e.d, c.d);
  EXPECT_EQ(e.nq, nq);
  EXPECT_EQ(e.vertex_capacity, V);

  auto check = [](std::vector<piece> pieces, const void* base, index_t elem, index_t length, index_t slack) {
    std::stable_sort(pieces.begin(), pieces.end(), [](const piece& a, const piece& b) { return a.p < b.p; });
    const char* at = static_cast<const char*>(base) + header_slots * elem;
    for (const piece& q : pieces) {
      if (q.size == 0) continue;
      EXPECT_EQ(static_cast<const char*>(q.p), at) << q.name << " does not start where the previous one ends";
      at = static_cast<const char*>(q.p) + q.size * elem;
    }
    EXPECT_EQ(at + (slack + 1) * elem, static_cast<const char*>(base) + length * elem);
  };
  check({{"split_dim", e.split_dim.p, e.split_dim.size()},
         {"cell_vertex", e.cell_vertex.p, e.cell_vertex.ld * e.cell_vertex.cols},
         {"upper_child", e.upper_child.p, e.upper_child.size()},
         {"lower_child", e.lower_child.p, e.lower_child.size()},
         {"permutation", e.permutation.p, e.permutation.size()},
         {"vertex_origin", e.vertex_origin.p, e.vertex_origin.size()},
         {"operator_index", e.operator_index.p, e.operator_index.size()},
         {"neighbour_order", e.neighbour_order.p, e.neighbour_order.size()}},
        ctx.vectors.ivec.data(), sizeof(int), static_cast<std::int64_t>(ctx.vectors.ivec.size()), 0);
  const index_t sized_terms = c.degree < 2 ? c.d + 1 : (c.d + 2) * (c.d + 1) / 2;
  check({{"vertex_coord", e.vertex_coord.p, e.vertex_coord.ld * e.vertex_coord.cols},
         {"vertex_value", e.vertex_value.p, e.vertex_value.ld * e.vertex_value.cols},
         {"split_value", e.split_value.p, e.split_value.size()},
         {"distance", e.distance.p, e.distance.size()},
         {"weighted_response", e.weighted_response.p, e.weighted_response.size()},
         {"design", e.design.p, e.design.size()},
         {"vertex_diag", e.vertex_diag.p, e.vertex_diag.ld * e.vertex_diag.cols},
         {"operator_value", e.operator_value.p, e.operator_value.size()},
         {"neighbour_weight", e.neighbour_weight.p, e.neighbour_weight.size()}},
        ctx.vectors.rvec.data(), sizeof(double), static_cast<std::int64_t>(ctx.vectors.rvec.size()), (sized_terms - T) * K);

  // Sizes of the pieces.
  EXPECT_EQ(e.cell_vertex.ld, nq);
  EXPECT_EQ(e.cell_vertex.cols, V);
  EXPECT_EQ(e.vertex_coord.ld, V);
  EXPECT_EQ(e.vertex_coord.cols, c.d);
  EXPECT_EQ(e.vertex_value.ld, c.d + 1);
  EXPECT_EQ(e.vertex_value.cols, V);
  EXPECT_EQ(e.design.size(), T * K);
  EXPECT_EQ(e.operator_index.size(), kept * V);
  EXPECT_EQ(e.operator_value.size(), (c.d + 1) * V * kept);
  EXPECT_EQ(e.weighted_response.size(), K);
  EXPECT_EQ(e.neighbour_weight.size(), K);
  EXPECT_EQ(e.distance.size(), c.n);
}

const layout_case layout_cases[] = {
    {"d2_n50_linear", 2, 50, 0.75, 1, 0},           {"d2_n50_linear_kept", 2, 50, 0.75, 1, 1},
    {"d1_n1000_quadratic", 1, 1000, 0.3, 2, 0},     {"d3_n40_quadratic_kept", 3, 40, 0.5, 2, 1},
    {"d2_n30_constant", 2, 30, 0.6, 0, 0},          {"d8_n300_linear", 8, 300, 0.2, 1, 0},
    {"d1_n5_empty_neighbourhood", 1, 5, 0.1, 1, 1}, {"d4_n201_quadratic", 4, 201, 1.5, 2, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, EngineLayout, ::testing::ValuesIn(layout_cases),
                         [](const ::testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

// engine_parameters called directly: each bad argument gets its code and the
// slots are filled all the same.
TEST(EngineParameters, ReportsBadArgumentsAndCarriesOn) {
  fit_context ctx;
  const struct {
    const char* name;
    int version;
    double span;
    int degree, ivec_short, rvec_short, code;
  } cases[] = {
      {"version", 105, 0.5, 1, 0, 0, 100},           {"zero span", 106, 0.0, 1, 0, 0, 120},
      {"negative span", 106, -0.5, 1, 0, 0, 120},    {"negative degree", 106, 0.5, -1, 0, 0, 195},
      {"degree three", 106, 0.5, 3, 0, 0, 195},      {"short integer vector", 106, 0.5, 1, 1, 0, 102},
      {"short real vector", 106, 0.5, 1, 0, 1, 103},
  };
  const int d = 2, n = 20, V = 200;
  // Lengths generous enough for any of the cases.
  const int il = 8 * V + 2 * n + 50, rl = 9 * V + n + 8 * n + 50;
  for (const auto& c : cases) {
    ctx.log.clear();
    std::vector<int> iv(static_cast<std::size_t>(il), 0);
    std::vector<double> rv(static_cast<std::size_t>(rl), 0.0);
    // A degree above 2 is laid out with the quadratic term count, a degree
    // below 0 with the linear one.
    const int T = c.degree < 0 ? 3 : c.degree > 2 ? 6 : 3;
    const int K = c.span <= 0 ? 0 : static_cast<int>(n * c.span);
    const int ineed = 8 * V + 2 * n + 49, rneed = 9 * V + n + (T + 2) * K + 49;
    engine_parameters(ctx.log, c.version, vec1<int>(iv.data(), il), c.ivec_short ? ineed - 1 : ineed,
                      c.rvec_short ? rneed - 1 : rneed, vec1<double>(rv.data(), rl),
                      engine_request{d, n, c.span, c.degree, d, vec1<const int>(), 0, 0}, V);
    EXPECT_EQ(ctx.log.error_count(c.code), 1) << c.name;
    EXPECT_EQ(ctx.log.entries().size(), 1u) << c.name;
    EXPECT_EQ(iv[islot::engine_state - 1], state_parameters_set) << c.name;
    EXPECT_EQ(iv[islot::fit_degree - 1], c.degree) << c.name;
    EXPECT_EQ(iv[islot::term_count - 1], T) << c.name;
    EXPECT_EQ(rv[rslot::min_reciprocal_condition - 1], 1.0) << c.name;
    EXPECT_EQ(iv[iv[islot::permutation_at - 1] + n - 2], n) << c.name;
  }
}

// A negative span keeps its (negative) neighbour count, but the sub-arrays it
// sizes take no room, so the layout still tiles the vectors.
TEST(EngineParameters, NegativeSpanLayoutStaysInsideTheVectors) {
  fit_context ctx;
  ctx.log.clear();
  make(ctx, 2, 50, -0.5, 1, 1);
  EXPECT_EQ(ctx.log.error_count(120), 1);
  EXPECT_EQ(slot(ctx, islot::neighbour_count), -25);
  EXPECT_EQ(slot(ctx, islot::neighbour_order_at), slot(ctx, islot::operator_index_at));
  EXPECT_EQ(slot(ctx, islot::design_at), slot(ctx, islot::weighted_response_at));
  EXPECT_EQ(slot(ctx, islot::cell_vertex_at) + 4 * 200 - 1, static_cast<std::int64_t>(ctx.vectors.ivec.size()) - 1);
  EXPECT_LE(slot(ctx, islot::neighbour_weight_at) - 1, static_cast<std::int64_t>(ctx.vectors.rvec.size()));
}

// A vector too short even for the permutation is written only as far as it
// goes, and reported.
TEST(EngineParameters, ShortVectorIsNotOverrun) {
  fit_context ctx;
  ctx.log.clear();
  const int n = 50, V = 200;
  const int il = 659;  // the permutation starts at 650 and has room for ten entries
  std::vector<int> iv(static_cast<std::size_t>(il), 0);
  std::vector<double> rv(3000, 0.0);
  engine_parameters(ctx.log, 106, vec1<int>(iv.data(), il), il, 3000, vec1<double>(rv.data(), 3000),
                    engine_request{2, n, 0.75, 1, 2, vec1<const int>(), 0, 0}, V);
  EXPECT_EQ(ctx.log.error_count(102), 1);
  EXPECT_EQ(iv.back(), 10);
  EXPECT_EQ(iv[650 - 1], 1);
}

TEST(NumericHelpers, IntPower) {
  const struct {
    int base, exponent, result;
  } cases[] = {{2, 0, 1},   {2, 1, 2},  {2, 3, 8},  {2, 8, 256},        {2, 30, 1 << 30}, {3, 5, 243},
               {-2, 3, -8}, {1, -7, 1}, {3, -1, 0}, {2, -2, 0},         {-1, -3, -1},     {-1, -4, 1},
               {-1, 5, -1}, {0, 0, 1},  {0, 3, 0},  {10, 9, 1000000000}};
  for (const auto& c : cases) EXPECT_EQ(int_power(c.base, c.exponent), c.result) << c.base << "^" << c.exponent;
  for (int e = 0; e <= 30; ++e) EXPECT_EQ(int_power(2, e), 1 << e);
}

TEST(NumericHelpers, FloorToInt) {
  const double cases[] = {-2.5, 2.0, 2.5, -2.0, 0.0, -0.0, 0.999999, -0.000001, 1e9, -1e9, 37.5, -37.5};
  for (double x : cases) EXPECT_EQ(floor_to_int(x), static_cast<int>(std::floor(x))) << x;
  EXPECT_EQ(floor_to_int(-2.5), -3);
  EXPECT_EQ(floor_to_int(2.0), 2);
  EXPECT_EQ(real_power(2.0, 0.5), std::sqrt(2.0));
}

}  // namespace
}  // namespace quarvel
