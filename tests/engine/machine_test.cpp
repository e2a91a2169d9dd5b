/*
 * Checks the values d1mach() returns and the log that report_error() and report_warning() write
 * to. The log outlives a single test, so each test that reads it calls clear_diagnostics() first.
 * Entries come back in the order they were reported, and the counts per code or text are kept
 * apart from them.
 */
#include "engine/machine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarvel {
namespace {

TEST(MachineConstants, TabledValues) {
  EXPECT_EQ(d1mach(1), std::ldexp(1.0, -1022));
  EXPECT_EQ(d1mach(2), 1.7976931348623157e+308);
  EXPECT_EQ(d1mach(3), std::ldexp(1.0, -53));
  EXPECT_EQ(d1mach(4), std::ldexp(1.0, -52));
  EXPECT_EQ(d1mach(4), 2 * d1mach(3));
  EXPECT_EQ(d1mach(5), std::log10(2.0));
}

TEST(MachineConstants, InvalidIndexReportsAndReturnsOne) {
  clear_diagnostics();
  EXPECT_EQ(d1mach(0), 1.0);
  EXPECT_EQ(d1mach(6), 1.0);
  auto log = diagnostics();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, diagnostic::message);
  EXPECT_EQ(log[0].text, "Invalid argument to d1mach()");
  EXPECT_EQ(log[0].code, 0);
}

TEST(DiagnosticLog, RecordsCodesAndWarningValues) {
  clear_diagnostics();
  EXPECT_EQ(report_error(121), 0);
  const double values[2] = {1.5, -2.0};
  // The last argument, 3, is the text length, so only "at " of "at xyz" is stored and counted.
  EXPECT_EQ(report_warning("at xyz", values, 2, 1, 3), 0);
  auto log = diagnostics();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, diagnostic::error);
  EXPECT_EQ(log[0].code, 121);
  EXPECT_EQ(log[1].text, "at ");  // the length decides the text
  EXPECT_EQ(log[1].values, std::vector<double>({1.5, -2.0}));
  EXPECT_EQ(error_count(121), 1);
  EXPECT_EQ(warning_count("at "), 1);
}

TEST(DiagnosticLog, StaysBoundedOverALongRunButKeepsCounting) {
  clear_diagnostics();
  // The log must keep just diagnostic_capacity entries and drop the other 9 * capacity + 7, while
  // error_count() still sees every report.
  const int reports = static_cast<int>(diagnostic_capacity) * 10 + 7;
  for (int i = 0; i < reports; ++i) report_error(122);
  EXPECT_EQ(diagnostics().size(), diagnostic_capacity);
  EXPECT_EQ(diagnostics_dropped(), static_cast<size_t>(reports) - diagnostic_capacity);
  EXPECT_EQ(error_count(122), reports);
  clear_diagnostics();
  EXPECT_TRUE(diagnostics().empty());
  EXPECT_EQ(error_count(122), 0);
}

}  // namespace
}  // namespace quarvel
