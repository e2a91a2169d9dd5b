#include "engine/machine.h"

#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <memory>

namespace quarvel {

namespace {

// Created by the first report of a call and freed by release_diagnostics,
// so that no block of it outlives the exported call.
thread_local std::unique_ptr<diagnostic_log> log_store;

diagnostic_log& current_log() {
  if (!log_store) log_store = std::make_unique<diagnostic_log>();
  return *log_store;
}

void record(diagnostic entry) {
  diagnostic_log& log_state = current_log();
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
    if (code >= 0 && code < diagnostic_code_limit) ++current_log().error_counts[static_cast<std::size_t>(code)];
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
    ++current_log().warning_counts[t];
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
  if (!log_store) return {};
  return std::vector<diagnostic>(log_store->entries.begin(), log_store->entries.end());
}

std::size_t diagnostics_dropped() { return log_store ? log_store->dropped : 0; }

int error_count(int code) {
  if (code < 0 || code >= diagnostic_code_limit) return 0;
  return log_store ? log_store->error_counts[static_cast<std::size_t>(code)] : 0;
}

int warning_count(const std::string& text) {
  if (!log_store) return 0;
  auto it = log_store->warning_counts.find(text);
  return it == log_store->warning_counts.end() ? 0 : it->second;
}

void clear_diagnostics() {
  if (!log_store) return;
  log_store->entries.clear();
  log_store->dropped = 0;
  log_store->error_counts.fill(0);
  log_store->warning_counts.clear();
}

void release_diagnostics() { log_store.reset(); }

diagnostic_log take_diagnostics() {
  if (!log_store) return diagnostic_log();
  diagnostic_log taken = std::move(*log_store);
  log_store.reset();
  return taken;
}

void restore_diagnostics(diagnostic_log&& log) {
  bool empty = log.entries.empty() && log.dropped == 0 && log.warning_counts.empty();
  for (int count : log.error_counts) empty = empty && count == 0;
  // An empty log is no log: nothing of it is kept past the call.
  if (empty) {
    log_store.reset();
  } else {
    log_store = std::make_unique<diagnostic_log>(std::move(log));
  }
}

// Like the hooks, the merge never fails: what cannot be stored is lost.
void append_diagnostics(const diagnostic_log& log) {
  try {
    if (log.entries.empty() && log.dropped == 0 && log.warning_counts.empty()) {
      bool counted = false;
      for (int count : log.error_counts) counted = counted || count != 0;
      if (!counted) return;
    }
    diagnostic_log& log_state = current_log();
    for (std::size_t c = 0; c < log.error_counts.size(); ++c) log_state.error_counts[c] += log.error_counts[c];
    log_state.dropped += log.dropped;
    for (const auto& [text, count] : log.warning_counts) log_state.warning_counts[text] += count;
    for (const diagnostic& entry : log.entries) record(entry);
  } catch (...) {
  }
}

}  // namespace quarvel
