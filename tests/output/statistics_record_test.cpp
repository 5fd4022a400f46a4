/*
 * Checks the line that FormatStatisticsRecord builds from one column's statistics: field order,
 * number formats, line ending, and the error for a value too large for the decimal format.
 * FormatDouble is also tested directly.
 */
#include "output/statistics_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/number_text.h"
#include "common/run_error.h"

namespace coldiv {
namespace {

TEST(StatisticsRecordTest, FieldsInOrderEndedByCrLf) {
  ColumnStatistics s;
  s.CompositeDiversityScaled = 1.5;
  s.CompositeDiversity = 1.5e-7;
  s.RaoEquivalentNumber = 2;
  s.RaoQ = 0.5;
  s.GiniSimpson = 0.625;
  s.ShannonEntropyBits = -0.377443751081734;
  s.Prevalence = 2.0 / 3;
  s.MeanPairDistance = 2.0 / 3;
  s.Gini = 1e-5;
  s.GiniCorrected = 0.25;
  s.ColumnTotal = 1e20;
  s.PositiveCount = 12;
  // Two number formats meet in one line: 1.5e-7 is written out as 0.00000015, while 1e-5 keeps its
  // exponent as 1e-05.
  EXPECT_EQ(FormatStatisticsRecord(s, 0),
            "1.5,0.00000015,2,0.5,0.625,-0.377443751081734,0.666666666666667,0.666666666666667,"
            "1e-05,0.25,1e+20,12\r\n");
}

TEST(StatisticsRecordTest, DoubleFieldsNeverShowNegativeZero) {
  EXPECT_EQ(FormatDouble(-0.0), "0");
  EXPECT_EQ(FormatDouble(1.0 / 3), "0.333333333333333");
  EXPECT_EQ(FormatDouble(6), "6");
}

TEST(StatisticsRecordTest, ValueBeyondTheDecimalRangeIsAnOverflow) {
  ColumnStatistics s;
  s.CompositeDiversityScaled = 1e30;
  // The index counts from 0 but the message from 1, so 4 is reported as column 5.
  EXPECT_THAT([&] { FormatStatisticsRecord(s, 4); },
              ::testing::ThrowsMessage<RunError>(::testing::HasSubstr(
                  "error 6: overflow: column 5: CompositeDiversityScaled = 1e+30")));
}

}  // namespace
}  // namespace coldiv
