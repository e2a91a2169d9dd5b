#include "engine/machine.h"

#include <cmath>
#include <utility>

namespace quarvel {

namespace {

thread_local diagnostic_log log_state;

void record(diagnostic entry) {
  if (log_state.entries.size() == diagnostic_capacity) {
    log_state.entries.pop_front();
    ++log_state.dropped;
  }
  log_state.entries.push_back(std::move(entry));
}

}  // namespace

double d1mach(int i) {
  switch (i) {
    case 1: return 2.2250738585072014e-308;
    case 2: return 1.7976931348623157e+308;
    case 3: return 1.1102230246251565e-16;
    case 4: return 2.220446049250313e-16;
    case 5: return std::log10(2.0);
    default:
      report_message("Invalid argument to d1mach()", 0);
      return 1.0;
  }
}

// The hooks must return to their caller whatever happens; a log that cannot
// grow (no memory) simply loses the entry.
int report_error(int code) {
  try {
    if (code >= 0 && code < diagnostic_code_limit) ++log_state.error_counts[static_cast<std::size_t>(code)];
    record(diagnostic{diagnostic::error, code, {}, {}});
  } catch (...) {
  }
  return 0;
}

int report_warning(const char* text, const double* values, int value_count, int /*one*/, int text_length) {
  try {
    std::string t(text, text + (text_length > 0 ? text_length : 0));
    std::vector<double> v;
    if (values != nullptr && value_count > 0) v.assign(values, values + value_count);
    // The per-text counter map is bounded by the fixed set of engine texts.
    ++log_state.warning_counts[t];
    record(diagnostic{diagnostic::warning, 0, std::move(t), std::move(v)});
  } catch (...) {
  }
  return 0;
}

int report_message(const char* text, int number) {
  try {
    record(diagnostic{diagnostic::message, number, text, {}});
  } catch (...) {
  }
  return 0;
}

std::vector<diagnostic> diagnostics() {
  return std::vector<diagnostic>(log_state.entries.begin(), log_state.entries.end());
}

std::size_t diagnostics_dropped() { return log_state.dropped; }

int error_count(int code) {
  if (code < 0 || code >= diagnostic_code_limit) return 0;
  return log_state.error_counts[static_cast<std::size_t>(code)];
}

int warning_count(const std::string& text) {
  auto it = log_state.warning_counts.find(text);
  return it == log_state.warning_counts.end() ? 0 : it->second;
}

void clear_diagnostics() {
  log_state.entries.clear();
  log_state.dropped = 0;
  log_state.error_counts.fill(0);
  log_state.warning_counts.clear();
}

diagnostic_log take_diagnostics() {
  diagnostic_log taken = std::move(log_state);
  log_state = diagnostic_log();
  return taken;
}

void restore_diagnostics(diagnostic_log&& log) { log_state = std::move(log); }

// Like the hooks, the merge never fails: what cannot be stored is lost.
void append_diagnostics(const diagnostic_log& log) {
  try {
    for (std::size_t c = 0; c < log.error_counts.size(); ++c) log_state.error_counts[c] += log.error_counts[c];
    log_state.dropped += log.dropped;
    for (const auto& [text, count] : log.warning_counts) log_state.warning_counts[text] += count;
    for (const diagnostic& entry : log.entries) record(entry);
  } catch (...) {
  }
}

}  // namespace quarvel
