// The k nearest observations of a local fit, listed in observation order.
#pragma once

#include <utility>
#include <vector>

#include "engine/parallel.h"
#include "engine/zeroed_array.h"
#include "linalg/index1.h"

namespace quarvel {

// The selections' copies of keys: growing a large one writes nothing
// (fresh pages read as zero), so that the first writes, on the threads that
// fill it, are the only ones.
using key_buffer = std::vector<double, mapped_allocator<double>>;

// select_nearest: the k smallest of distance(1..n) in observation order.
//
//   n, k          (in)   observations and neighbourhood size, 1 <= k <= n
//   distance      (in)   the keys; never moved.  A NaN counts as larger than
//                        every number, and NaNs as equal to one another.
//   neighbour_order (out) positions 1..k: every i with distance(i) below the
//                        k-th smallest key, in increasing i, then the lowest
//                        i whose key equals it, up to k entries; positions
//                        k + 1..n are not written
//   candidates    (work) resized as needed
//
// Returns the k-th smallest key (the same number whatever arrangement a
// selection would leave).  With k outside 1..n nothing is written and NaN
// is returned.
double select_nearest(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                      key_buffer& candidates);

// select_nearest over the squared distances along one coordinate sorted
// ascending, found along the coordinate without a pass over every
// observation.  The distance of observation i is (key(i) - centre)^2, the
// operations of squared_distances for one coordinate: it falls up to the
// centre and rises after it (rounding keeps both monotone), so the
// observations nearer than any bound lie in one run of positions, found by
// binary searches, and those at a bound in the runs beside it.
//
//   n, k      (in)  observations and neighbourhood size, 1 <= k <= n
//   key       (in)  the coordinate of each observation, ascending (numbers)
//   centre    (in)  the fit point's coordinate
//   distance  (out) the distance of every observation listed (only those)
//   neighbour_order (out) positions 1..k: as select_nearest lists them for
//                   these distances (those below the k-th smallest in
//                   increasing i, then the lowest i at it)
//
// Returns the k-th smallest distance, as select_nearest does; with k outside
// 1..n nothing is written and NaN is returned.
double select_nearest_sorted(int n, int k, vec1<const double> key, double centre, vec1<double> distance,
                             vec1<int> neighbour_order);

// select_nearest_sorted in two steps, for a listing written in parts (on
// several threads): the binary searches, which give the k-th distance and
// the runs of the listing, then rows first_row..last_row of the listing
// with their distances.  With k outside 1..n, kth is NaN and there is
// nothing to list.
struct sorted_neighbourhood {
  double kth = 0.0;
  double centre = 0.0;
  int k = 0;
  int first = 1, last = 0;  // the run of positions whose distance is below kth
  int tied_first = 1;       // the first position at kth before that run
};
sorted_neighbourhood find_nearest_sorted(int n, int k, vec1<const double> key, double centre);

// Rows row..row + rows - 1 of the listing of `found` (at most that many)
// as one run of consecutive positions: the first position, and how many
// rows of those asked for the run holds (a run ends where the run below
// the k-th distance, or one at it, does).
struct sorted_stretch {
  int position = 0;
  int rows = 0;
};
sorted_stretch stretch_at(const sorted_neighbourhood& found, int row, int rows);
void list_nearest_sorted(const sorted_neighbourhood& found, int first_row, int last_row, vec1<const double> key,
                         vec1<double> distance, vec1<int> neighbour_order);

// Along a sorted coordinate (key(1..n) ascending): how many observations
// lie at a squared distance (key(i) - centre)^2 below `bound`, by binary
// searches; and how many of the rows `found` lists do (found over the same
// key).
int sorted_count_below(int n, vec1<const double> key, double centre, double bound);
int sorted_listed_below(const sorted_neighbourhood& found, int n, vec1<const double> key, double bound);

// select_nearest with its passes over the keys split by fixed blocks of
// observations over the threads of `team`; the outputs are those of
// select_nearest, whatever the team.
//   counts (work) resized as needed.
double select_nearest_split(int n, int k, vec1<const double> distance, vec1<int> neighbour_order,
                            key_buffer& candidates, std::vector<int>& counts, section_team& team);

// The k-th smallest of keys(1..n) (a NaN larger than every number), found
// with the passes over the keys split by fixed blocks over the threads of
// `team`: the number select_nearest returns.  With k outside 1..n, NaN.
//   candidates, counts (work) resized as needed.
double kth_smallest_split(int n, int k, vec1<const double> keys, key_buffer& candidates,
                          std::vector<int>& counts, section_team& team);

// ---------------------------------------------------------------- the rule
//
// Whether a neighbourhood determines its local polynomial is decided from
// its structure, not from the rounding of a factorisation.  The
// observations that carry the fit are those of positive weight strictly
// inside the radius (the kernel gives one on the radius weight 0).  A
// polynomial in general position for its terms needs as many distinct
// points as it has terms, and along each predictor it uses, as many
// distinct values as its degree in that predictor plus one (2 for a linear
// term, 3 with the square), but no more than the whole data set holds.
// A neighbourhood short of any of these grows: its radius moves to the
// next distinct distance beyond the observation that completes them, so
// that those strictly inside it determine the polynomial.  Every
// neighbour search (the selection that lists the k nearest, whatever
// order it lists them in) applies the rule through the routines below, so
// that every local fit of every path has the same neighbourhood.

constexpr int rule_max_points = 15;
constexpr int rule_max_coordinates = 8;

// What a polynomial needs of the observations that carry its fit.
//   points: distinct points in the coordinates it uses (0: nothing)
//   coordinates: the number of predictors it uses, coordinate[0..] their
//     columns (1-based) in x; values[c]: the distinct values predictor
//     coordinate[c] needs (1 to 3)
struct neighbourhood_needs {
  int points = 0;
  int coordinates = 0;
  int coordinate[rule_max_coordinates] = {};
  int values[rule_max_coordinates] = {};
};

// Counts the distinct points and per-coordinate values of the observations
// added to it, up to what `needs` asks: complete() once they suffice.  The
// counts of a set do not depend on the order in which it is added.
class determination_count {
 public:
  determination_count(const neighbourhood_needs& needs, mat1<const double> x);
  // Observation i (positive weight) joins.
  void add(int i);
  bool complete() const { return missing_ == 0; }
  int points() const { return points_; }
  int values(int c) const { return value_count_[c]; }

 private:
  const neighbourhood_needs& needs_;
  mat1<const double> x_;
  int points_ = 0;
  int point_[rule_max_points] = {};
  int value_count_[rule_max_coordinates] = {};
  double value_[rule_max_coordinates][3] = {};
  int missing_ = 0;  // coordinates short of their values, plus 1 while points are short
};

// Whether the observations of positive weight among rows(1..count) with
// distance below rho determine the polynomial.
bool neighbourhood_determined(const neighbourhood_needs& needs, mat1<const double> x, vec1<const double> weights,
                              vec1<const double> distance, vec1<const int> rows, int count, double rho);

// The grown neighbourhood of one that does not determine its polynomial:
// `last` is the smallest distance L such that the observations of positive
// weight within L (distance <= L) determine it, `rho` the next distinct
// distance of any observation beyond L, or, when none lies beyond, 4 L (L
// > 0) or infinity (every observation at distance 0, so that all weigh
// alike).  found is false when no distance does (the whole data set
// cannot determine the polynomial).  Those strictly inside rho are then the
// observations within `last`.
struct grown_radius {
  bool found = false;
  double last = 0.0;
  double rho = 0.0;
};

// The grown radius over the n observations' distances, from the radius
// rho and the neighbourhood rows(1..count) that holds every observation
// nearer than rho.  candidates: work, resized as needed.
grown_radius grow_radius(const neighbourhood_needs& needs, mat1<const double> x, vec1<const double> weights, int n,
                         vec1<const double> distance, vec1<const int> rows, int count, double rho,
                         std::vector<std::pair<double, int>>& candidates);

// Lists the grown neighbourhood, every observation with distance <= last,
// in neighbour_order(1..count), count returned.  chained: neighbour_order
// is a permutation of 1..n whose positions 1..k hold the k nearest (all
// within last): they stay, and the others are taken in from positions k +
// 1..n by exchanges, in position order.  Otherwise they are listed in
// increasing observation.
int list_grown(int n, int k, vec1<const double> distance, double last, bool chained, vec1<int> neighbour_order);

// neighbourhood_determined for the k observations of a neighbourhood found
// along a sorted coordinate (find_nearest_sorted over x's first column), in
// the order of its listing, their distances formed as select_nearest_sorted
// forms them.
bool sorted_determined(const neighbourhood_needs& needs, mat1<const double> x, vec1<const double> weights,
                       const sorted_neighbourhood& found, double rho);

}  // namespace quarvel
