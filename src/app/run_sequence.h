// The run: clear the result files, read the data file, analyse every column, write its line.
#pragma once

#include <filesystem>

namespace coldiv {

/// The three files of a run, side by side in one folder.
inline constexpr const char* kDataFileName = "f3.txt";
inline constexpr const char* kResultsFileName = "results2.txt";
inline constexpr const char* kCompanionFileName = "results.txt";

/// The fixed folder the front ends run in: /tmp on POSIX, C:\temp on Windows.
std::filesystem::path FixedFolder();

/// Performs one whole run in `folder`:
///  1. delete results.txt and results2.txt if present, create results2.txt empty;
///  2. count the columns C of f3.txt's first line;
///  3. open f3.txt again, create results.txt empty (it receives nothing);
///  4. read every line of f3.txt as a row of the data matrix;
///  5. compute the row similarity once;
///  6. for each column in order: shares and entropy, Gini, pairwise diversity, its line;
///  7. close the results file.
/// The first error abandons the run and propagates as a RunError (running out of memory
/// included); the lines of the columns finished before it stay in results2.txt. When the
/// data file held lone line feeds, the error says that such line ends do not count.
void RunSequence(const std::filesystem::path& folder);

}  // namespace coldiv
