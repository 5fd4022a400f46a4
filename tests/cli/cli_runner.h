// Running coldiv-cli from a test, capturing its exit status and output.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace coldiv::testing {

struct CliRun {
  int exit_status = -1;  // -1 when it did not exit normally (a crash)
  std::string stderr_text;
  std::string stdout_text;
};

/// Runs `prefix` + coldiv-cli + `arguments` through sh; `prefix` may set limits first
/// ("ulimit -f 4; ") or change the user ("setpriv ... ").
inline CliRun RunCli(const std::string& arguments, const std::string& prefix = "") {
  TempFolder capture;
  std::string command = prefix + "'" + COLDIV_CLI_PATH + "' " + arguments + " >'" +
                        (capture / "out").string() + "' 2>'" + (capture / "err").string() + "'";
  int status = std::system(("sh -c \"" + command + "\"").c_str());
  CliRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.stderr_text = ReadFile(capture / "err");
  run.stdout_text = ReadFile(capture / "out");
  return run;
}

inline CliRun RunIn(const TempFolder& folder, const std::string& prefix = "") {
  return RunCli("--dir '" + folder.path().string() + "'", prefix);
}

}  // namespace coldiv::testing
