// Machine constants and the engine's diagnostics.
//
// Reporting prints nothing and always returns, so the reporting routine
// carries on.  Each report goes to the bounded log of the call it belongs to
// (a field of its context, engine/context.h), which the tests and the
// internal API read.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarvel {

// d1mach(i): 1 smallest normalised double, 2 largest finite double, 3 half
// the spacing at 1, 4 machine epsilon, 5 log10(2).  Any other i returns 1.0.
double d1mach(int i);

// The engine's error codes, passed to diagnostics::error; the integers are part of
// the engine's reporting interface.
namespace engine_code {
enum : int {
  bad_layout_version = 100,           // layout version not parameter_version
  too_many_predictors = 101,          // more than max_predictors predictors
  ivec_too_short = 102,               // integer vector too short for the layout
  rvec_too_short = 103,               // real vector too short for the layout
  terms_exceed_neighbours = 104,      // more polynomial terms than neighbours minus one
  too_many_terms = 105,               // more than max_terms polynomial terms
  span_or_radius_not_positive = 120,  // span not positive; neighbourhood radius not positive
  neighbourhood_without_weight = 121, // all neighbourhood weights zero
  point_outside_leaf = 122,           // point outside its leaf by more than 0.1 % of the leaf's width
  diagonal_not_at_data = 123,         // diagonal asked off the data points, or a point not its own neighbour
  bad_engine_state = 171,             // engine state not one the routine can start from
  no_tree_after_direct_fit = 172,     // engine state after a direct fit: there is no tree
  no_tree_built = 173,                // engine state not "tree built"
  tree_already_built = 174,           // tree already built
  operator_not_kept = 175,            // no operator values were kept
  vertex_table_full = 180,            // vertex table overflow
  descent_too_deep = 181,             // descent path of 20 cells or more
  svd_failed = 182,                   // the singular value decomposition failed
  too_many_leaves = 185,              // more than 256 leaves contain the point
  capacity_below_neighbourhood = 186, // vertex capacity smaller than the neighbourhood
  too_many_pending_cells = 187,       // more than 20 pending cells
  saved_counts_disagree = 193,        // cell or vertex count differs from the saved count
  neighbour_map_inconsistent = 194,   // inconsistent neighbour position map
  degree_out_of_range = 195,          // degree below 0 or above 2
  operator_terms_too_few = 196,       // kept operator with fewer than d + 1 terms
};
}  // namespace engine_code

// One entry of the diagnostic log.
struct diagnostic {
  enum kind_t { error, warning, message } kind;
  int code;                    // error code, or the message's number
  std::string text;            // warning or message text (empty for errors)
  std::vector<double> values;  // warning values
};

// The log keeps the most recent `diagnostic_capacity` entries; older ones are
// dropped and counted.  Per-code error counts are kept for every code below
// `diagnostic_code_limit` for the whole call, however many entries are
// dropped.
constexpr std::size_t diagnostic_capacity = 256;
constexpr int diagnostic_code_limit = 256;

// A whole log: its entries, the count of dropped ones and the counters.
struct diagnostic_log {
  std::deque<diagnostic> entries;
  std::size_t dropped = 0;
  std::array<int, diagnostic_code_limit> error_counts{};
  std::map<std::string, int> warning_counts;
};

// The diagnostics of a call (or of an item of its work on another thread):
// a log made by the first report, so that a call that reports nothing
// allocates nothing.  Reporting never fails: a log that cannot grow (no
// memory) loses the entry.
class diagnostics {
 public:
  diagnostics() = default;
  diagnostics(const diagnostics& other);
  diagnostics& operator=(const diagnostics& other);
  diagnostics(diagnostics&&) noexcept = default;
  diagnostics& operator=(diagnostics&&) noexcept = default;

  // Engine error `code` (one of engine_code).
  void error(int code) noexcept;
  // Warning `text` with `value_count` values starting at `values`.
  void warning(const char* text, const double* values, int value_count) noexcept;
  // Informational message with one integer.
  void message(const char* text, int number) noexcept;

  // Entries currently held, oldest first.
  std::vector<diagnostic> entries() const;
  // Number of entries dropped since the last clear.
  std::size_t dropped() const;
  // Number of errors with `code` since the last clear.
  int error_count(int code) const;
  // Number of warnings with exactly `text` since the last clear (counted even
  // when their entries have been dropped).
  int warning_count(const std::string& text) const;
  // Empties the log and its counters.
  void clear();

  // Adds the entries and counters of `other` as if they had been reported
  // here after everything this log holds: the logs of a section's items,
  // taken in item order, so that the caller's log ends as if the work had
  // run on its own thread.
  void append(const diagnostics& other) noexcept;

 private:
  diagnostic_log& log();
  void record(diagnostic entry);
  std::unique_ptr<diagnostic_log> log_;
};

}  // namespace quarvel
