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

// Engine error `code` (see the code table in the engine documentation).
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
