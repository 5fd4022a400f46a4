// Running coldiv-cli from a test, capturing its exit status and output.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <stdexcept>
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
/// On Windows the command goes through cmd.exe: single quotes become double quotes, and a
/// prefix is not allowed (the tests that need one are POSIX-only).
inline CliRun RunCli(const std::string& arguments, const std::string& prefix = "") {
  TempFolder capture;
  CliRun run;
#ifdef _WIN32
  if (!prefix.empty()) throw std::logic_error("no shell prefix on Windows");
  std::string quoted = arguments;
  for (char& ch : quoted) {
    if (ch == '\'') ch = '"';
  }
  // cmd.exe drops the outer quotes of a command line that starts with one.
  std::string command = "\"\"" + std::string(COLDIV_CLI_PATH) + "\" " + quoted + " >\"" +
                        (capture / "out").string() + "\" 2>\"" + (capture / "err").string() +
                        "\"\"";
  // Under Wine, starting cmd.exe now and then fails before the program runs (std::system
  // gives -1, with nothing on either stream; seen once in CI on a test that passes everywhere
  // else). That is the harness, not coldiv-cli, so the command is tried again; a program that
  // ran and failed gives its own exit status and is never run twice.
  for (int attempt = 0; attempt < 3; ++attempt) {
    run.exit_status = std::system(command.c_str());
    if (run.exit_status != -1) break;
  }
#else
  std::string command = prefix + "'" + COLDIV_CLI_PATH + "' " + arguments + " >'" +
                        (capture / "out").string() + "' 2>'" + (capture / "err").string() + "'";
  int status = std::system(("sh -c \"" + command + "\"").c_str());
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  run.stderr_text = ReadFile(capture / "err");
  run.stdout_text = ReadFile(capture / "out");
  return run;
}

inline CliRun RunIn(const TempFolder& folder, const std::string& prefix = "") {
  return RunCli("--dir '" + folder.path().string() + "'", prefix);
}

}  // namespace coldiv::testing
