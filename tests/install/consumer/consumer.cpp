// Analyses the worked example through the installed headers and library, and checks the
// first column's line to the last digit.
#include <cstdio>
#include <string>

#include "analysis/column_analysis.h"
#include "output/statistics_record.h"

int main() {
  coldiv::DataMatrix matrix;
  matrix.columns = 2;
  matrix.rows = 3;
  matrix.values = {1, 2, 3, 4, 1, 2};  // the rows (1,4), (2,1), (3,2), column by column
  std::string first_line;
  coldiv::AnalyseColumns(matrix, [&](std::size_t c, const coldiv::ColumnStatistics& stats) {
    if (c == 0) first_line = coldiv::FormatStatisticsRecord(stats, c);
  });
  const std::string expected =
      "0.479881637226771,0.159960545742257,1.09255983443905,0.0847183207010125,"
      "0.611111111111111,1.45914791702724,1,0.205663558811473,0.222222222222222,"
      "0.333333333333333,6,3\r\n";
  std::printf("kernel %s: %s", coldiv::VectorKernelName(), first_line.c_str());
  return first_line == expected ? 0 : 1;
}
