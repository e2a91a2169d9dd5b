// Machine constants and the engine's reporting hooks.
//
// The hooks print nothing and always return, so the reporting routine carries
// on.  Each report is recorded in a bounded per-thread diagnostic log that the
// tests and the internal API can read and clear.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace quarvel {

// d1mach(i): 1 smallest normalised double, 2 largest finite double, 3 half
// the spacing at 1, 4 machine epsilon, 5 log10(2).  Any other i reports
// "Invalid argument to d1mach()" and returns 1.0.
double d1mach(int i);

// The engine's error codes, passed to report_error; the integers are part of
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

// Engine error `code` (one of engine_code).
int report_error(int code);
// Warning `text` with `value_count` values starting at `values`; `one` is
// always 1 and `text_length` the length of the text in characters.
int report_warning(const char* text, const double* values, int value_count, int one, int text_length);
// Informational message with one integer.
int report_message(const char* text, int number);

// One entry of the diagnostic log.
struct diagnostic {
  enum kind_t { error, warning, message } kind;
  int code;                    // error code, or the message's number
  std::string text;            // warning or message text (empty for errors)
  std::vector<double> values;  // warning values
};

// The log keeps the most recent `diagnostic_capacity` entries; older ones are
// dropped and counted.  Per-code error counts are kept for every code below
// `diagnostic_code_limit` for the whole run, however many entries are dropped.
constexpr std::size_t diagnostic_capacity = 256;
constexpr int diagnostic_code_limit = 256;

// Entries currently held, oldest first.
std::vector<diagnostic> diagnostics();
// Number of entries dropped since the last clear.
std::size_t diagnostics_dropped();
// Number of report_error calls with `code` since the last clear.
int error_count(int code);
// Number of warnings with exactly `text` since the last clear (counted even
// when their entries have been dropped).
int warning_count(const std::string& text);
// Empties the log and its counters.
void clear_diagnostics();
// Frees the log's storage (the log is then empty): the exported entry calls
// it at the end of every call, so that no block of the log outlives it.
void release_diagnostics();

// A thread's whole log: its entries, the count of dropped ones and the
// counters.  Work done on other threads for a call is logged there, taken
// out, and appended to the calling thread's log in the order of the work, so
// that the caller's log ends as if the work had run on its own thread.
struct diagnostic_log {
  std::deque<diagnostic> entries;
  std::size_t dropped = 0;
  std::array<int, diagnostic_code_limit> error_counts{};
  std::map<std::string, int> warning_counts;
};

// Moves the calling thread's log out, leaving it empty.
diagnostic_log take_diagnostics();
// Makes `log` the calling thread's log.
void restore_diagnostics(diagnostic_log&& log);
// Adds the entries and counters of `log` to the calling thread's log, as if
// they had been reported here after everything it holds.
void append_diagnostics(const diagnostic_log& log);

}  // namespace quarvel
