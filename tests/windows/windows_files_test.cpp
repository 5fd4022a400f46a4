// What only Windows has: share modes, the read-only attribute, devices, named-mutex locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "app/run_sequence.h"
#include "cli/cli_runner.h"
#include "common/run_error.h"
#include "input/data_file.h"
#include "test_support.h"

namespace coldiv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(WindowsFilesTest, AResultsFileHeldOpenElsewhereIsNotDeleted) {
  TempFolder folder;
  WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
  WriteFile(folder / "results.txt", "companion");
  WriteFile(folder / "results2.txt", "earlier\r\n");
  // Another program (this test, for the run's process) holds it open without FILE_SHARE_DELETE.
  HANDLE held = ::CreateFileW((folder / "results2.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  CliRun run = RunCli("--dir " + Quoted(folder.path()));
  ::CloseHandle(held);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("error 70: permission denied"));
  EXPECT_THAT(run.stderr_text, HasSubstr("nothing was deleted"));
  EXPECT_EQ(ReadFile(folder / "results.txt"), "companion");  // checked before any deletion
  EXPECT_EQ(ReadFile(folder / "results2.txt"), "earlier\r\n");
}

// An indexer or an antivirus holds files open with delete sharing: the old result file is
// renamed aside and deleted, so that the new one can take its name at once.
TEST(WindowsFilesTest, AResultsFileHeldWithDeleteSharingIsReplaced) {
  TempFolder folder;
  WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
  WriteFile(folder / "results2.txt", "earlier\r\n");
  HANDLE held = ::CreateFileW((folder / "results2.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  CliRun run = RunCli("--dir " + Quoted(folder.path()));
  ::CloseHandle(held);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), 2u);
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find("coldiv-deleting"), std::string::npos);
  }
}

// The help names this system's fixed folder.
TEST(WindowsFilesTest, TheHelpNamesTheFixedFolder) {
  CliRun help = RunCli("--help");
  EXPECT_THAT(help.stdout_text, HasSubstr("is the fixed folder (C:\\temp)"));
}

TEST(WindowsFilesTest, WhileARunHoldsItsFilesNoOneElseDeletesThemOrRunsThere) {
  TempFolder folder;
  std::string rows;
  for (int r = 0; r < 300; ++r)
    rows += std::to_string(r % 7 + 1) + "," + std::to_string(r % 5 + 1) + "\r\n";
  WriteFile(folder / "f3.txt", rows);
  bool tried = false;
  RunOptions options;
  options.progress = [&](const RunProgress&) {
    if (tried) return;
    tried = true;
    EXPECT_FALSE(::DeleteFileW((folder / "results2.txt").c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CliRun second = RunCli("--dir " + Quoted(folder.path()));
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_THAT(second.stderr_text, HasSubstr("another run is using this folder"));
  };
  RunSequence(folder.path(), options);
  EXPECT_TRUE(tried);
  EXPECT_EQ(CrLfLines(ReadFile(folder / "results2.txt")).size(), 2u);
}

TEST(WindowsFilesTest, TheReadOnlyAttributeIsRefusedBeforeAnythingIsDeleted) {
  TempFolder folder;
  WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
  WriteFile(folder / "results.txt", "companion");
  WriteFile(folder / "results2.txt", "keep\r\n");
  ASSERT_TRUE(::SetFileAttributesW((folder / "results2.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  CliRun run = RunCli("--dir " + Quoted(folder.path()));
  ::SetFileAttributesW((folder / "results2.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("error 70: permission denied"));
  EXPECT_THAT(run.stderr_text, HasSubstr("read-only"));
  EXPECT_EQ(ReadFile(folder / "results.txt"), "companion");
}

TEST(WindowsFilesTest, AFolderOrADeviceIsNoDataFile) {
  TempFolder folder;
  fs::create_directory(folder / "f3.txt");
  CliRun run = RunCli("--dir " + Quoted(folder.path()));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, HasSubstr("error 75: path/file access error"));
  EXPECT_THAT(run.stderr_text, HasSubstr("folder"));
  // NUL would read as empty, CON wait for the keyboard: refused at once. (Without a console,
  // as under Wine here, CON does not even open.)
  for (const char* device : {"NUL", "CON"}) {
    SCOPED_TRACE(device);
    try {
      DataFileReader reader{fs::path(device)};
      ADD_FAILURE() << "a device was opened as a data file";
    } catch (const RunError& error) {
      if (std::string(device) == "NUL") {
        EXPECT_EQ(error.kind(), ErrorKind::kPathFileAccess);
      }
      EXPECT_THAT(error.what(), HasSubstr(device));
    }
  }
}

TEST(WindowsFilesTest, LinesAreWrittenInBinaryWithUnicodeFolderNames) {
  TempFolder folder;
  const fs::path unicode = folder.path() / fs::path(L"d\u00e9j\u00e0 \u6570\u636e");
  fs::create_directory(unicode);
  WriteFile(unicode / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
  RunSequence(unicode);
  const std::string text = ReadFile(unicode / "results2.txt");
  EXPECT_EQ(CrLfLines(text).size(), 2u);
  EXPECT_EQ(text.find("\r\r\n"), std::string::npos);  // CR LF, never CR CR LF
  // A message names such a folder in UTF-8.
  try {
    RunSequence(unicode / "absent");
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_THAT(error.what(), HasSubstr("d\xc3\xa9j\xc3\xa0 \xe6\x95\xb0\xe6\x8d\xae"));
  }
}

}  // namespace
}  // namespace coldiv::testing
