// The error type: numbers and words of each kind, the message's shape, and system errors.
#include "common/run_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace coldiv {
namespace {

// The message is built as "error", the kind's number, its words, the place and the detail, joined
// by ": ".
TEST(RunErrorTest, MessageNamesNumberKindPlaceAndDetail) {
  RunError error(ErrorKind::kSubscriptOutOfRange, "/tmp/f3.txt line 3", "field 2 is missing");
  EXPECT_STREQ(error.what(),
               "error 9: subscript out of range: /tmp/f3.txt line 3: field 2 is missing");
  // An empty place, or a detail left out as in the check after this one, takes its separator with
  // it, so no doubled or trailing ": " remains.
  EXPECT_STREQ(RunError(ErrorKind::kOutOfMemory, "", "too large").what(),
               "error 7: out of memory: too large");
  EXPECT_STREQ(RunError(ErrorKind::kDiskFull, "/x").what(), "error 61: disk full: /x");
}

TEST(RunErrorTest, ControlCharactersAreEscapedSoTheMessageIsOneLine) {
  RunError error(ErrorKind::kPathNotFound, "/tmp/a\nb\tc\x01", "d\re");
  // The doubled backslashes stand for single ones in the message: a newline becomes a backslash
  // and an n, while the byte 1, which has no letter escape, becomes \x01.
  EXPECT_STREQ(error.what(), "error 76: path not found: /tmp/a\\nb\\tc\\x01: d\\re");
  EXPECT_EQ(error.where(), "/tmp/a\nb\tc\x01");  // the parts themselves stay as they were
}

TEST(RunErrorTest, SystemErrorsMapToTheirKinds) {
  struct Case {
    int errno_value;
    ErrorKind kind;
    // The start of the message up to the place, number included. Several rows share it, so the
    // trace shows the kind but not which errno value failed.
    const char* words;
  } cases[] = {
      {ENOENT, ErrorKind::kFileNotFound, "error 53: file not found"},
      {ENOTDIR, ErrorKind::kPathNotFound, "error 76: path not found"},
      {EACCES, ErrorKind::kPermissionDenied, "error 70: permission denied"},
      {EPERM, ErrorKind::kPermissionDenied, "error 70: permission denied"},
      {EROFS, ErrorKind::kPermissionDenied, "error 70: permission denied"},
      {ENOSPC, ErrorKind::kDiskFull, "error 61: disk full"},
#ifdef EDQUOT
      {EDQUOT, ErrorKind::kDiskFull, "error 61: disk full"},
#endif
      {EFBIG, ErrorKind::kDiskFull, "error 61: disk full"},
      {ENOMEM, ErrorKind::kOutOfMemory, "error 7: out of memory"},
      {EISDIR, ErrorKind::kPathFileAccess, "error 75: path/file access error"},
      {ELOOP, ErrorKind::kPathFileAccess, "error 75: path/file access error"},
      {EIO, ErrorKind::kDeviceIo, "error 57: device I/O error"},
      {EBUSY, ErrorKind::kPathFileAccess, "error 75: path/file access error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    RunError error = SystemError(c.errno_value, "/tmp/results2.txt", "writing the result file");
    EXPECT_EQ(error.kind(), c.kind);
    // SystemError adds " failed" to the action it is given, so ENOENT must give "error 53: file
    // not found: /tmp/results2.txt: writing the result file failed".
    const std::string expected =
        std::string(c.words) + ": /tmp/results2.txt: writing the result file failed";
    // Only the start is compared, because the system's own words may follow; a message shorter
    // than expected fails here without substr throwing.
    EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
    // The system's own words, except where they say nothing a user can act on.
    EXPECT_EQ(std::string(error.what()).find("busy"), std::string::npos);
  }
}

}  // namespace
}  // namespace coldiv
