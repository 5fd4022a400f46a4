// coldiv-cli: the run of the window's "Run" button, for scripts and big jobs.
#ifdef _WIN32
// windows.h first: the other Windows headers need its definitions.
// clang-format off
#include <windows.h>
#include <io.h>  // _isatty
#include <shellapi.h>
// clang-format on
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_sequence.h"
#include "app/table_run.h"
#include "common/path_text.h"
#include "common/run_error.h"
#include "common/wide_text.h"
#include "input/data_file_check.h"

namespace {

constexpr const char* kTableRunDescription =
    "The table run (--input FILE, or FILE): reads a CSV or TSV table as spreadsheets, pandas\n"
    "and R write it (header, quoting, row names and separator detected) and writes one record\n"
    "per column, named by the header, to standard output or --output FILE. Every field must\n"
    "be a number. Its numbers come from the closed form (accurate to about the last digit);\n"
    "with --method pairwise they are the fixed run's, bit for bit, for the same matrix.\n";

// The help's option names take this many columns, their descriptions the rest of 100.
constexpr std::size_t kHelpNameWidth = 28;
constexpr std::size_t kHelpTextWidth = 100 - kHelpNameWidth;

// `text` broken at blanks into lines of at most `width` characters (a longer word stands
// alone); the help indents each line under the first.
std::string Wrapped(const std::string& text, std::size_t width) {
  std::string wrapped;
  std::size_t line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t word = end - at;
    if (line > 0 && line + 1 + word > width) {
      wrapped += '\n';
      line = 0;
    } else if (line > 0) {
      wrapped += ' ';
      ++line;
    }
    wrapped.append(text, at, word);
    line += word;
    at = end + 1;
  }
  return wrapped;
}

// The description, naming this system's fixed folder.
std::string Description() {
  return "Diversity and dispersion statistics of every column of a numeric matrix.\n"
         "\n"
         "The fixed run (no --input): reads DIR/f3.txt and writes one line of twelve statistics\n"
         "per column to DIR/results2.txt; DIR/results.txt is re-created empty. Without --dir, DIR\n"
         "is the fixed folder (" +
         coldiv::PathText(coldiv::FixedFolder()) +
         "), exactly as the window's Run button does.\n"
         "\n" +
         std::string(kTableRunDescription);
}

constexpr const char* kFooter =
    "\n"
    "f3.txt: one row per line, fields separated by commas; lines end with CR or CR LF (a lone\n"
    "LF, the Unix line end, does not end a line there).\n"
    "\n"
    "Examples:\n"
    "  coldiv-cli                              the window's run on the fixed folder\n"
    "  coldiv-cli --check --dir data           what f3.txt in data/ would be read as\n"
    "  coldiv-cli counts.csv -o stats.csv      the table run: one record per column\n"
    "  coldiv-cli sites.tsv --transpose        samples as rows (vegan's layout)\n"
    "  gzip -dc t.csv.gz | coldiv-cli - --format json\n"
    "\n"
    "Exit status: 0 on success; 1 when the run fails (one line on stderr names the error's\n"
    "kind and where it struck; in the fixed run, lines of columns finished before it stay in\n"
    "results2.txt; --output FILE is only replaced by a complete table) or when --check found\n"
    "something; 2 for a usage error.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "coldiv-cli: %s\nTry 'coldiv-cli --help'.\n", message.c_str());
  return 2;
}

// Whether the caller left standard output closed (it then points at /dev/null, see below):
// what this program writes there is lost, which must not pass for success.
bool g_stdout_closed = false;

// Standard output text, with exit status 1 when it cannot be written (a closed pipe, or
// closed altogether).
int PrintAndExit(const std::string& text) {
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  return written && !g_stdout_closed ? 0 : 1;
}

#ifndef _WIN32
// A descriptor 0, 1 or 2 that the caller left closed would be handed to the next file this
// program opens (a result file), and error text written to it: point it at /dev/null.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) g_stdout_closed = true;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);  // the lowest free one is fd itself
  }
}
#endif

#ifdef _WIN32
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
// The console's code page before this program set UTF-8, restored at exit: the console
// outlives the program.
UINT g_console_code_page = 0;
void RestoreConsoleCodePage() { ::SetConsoleOutputCP(g_console_code_page); }
#endif

// Whether the progress line may use escape sequences (to clear to the end of the line); if
// not, it pads with blanks.
bool g_terminal_escapes = true;

#ifdef _WIN32
// Started on a console of its own (a double-click in Explorer), the program would close it
// at once on exit and its words with it: wait for Enter first.
void WaitIfTheConsoleIsOurs() {
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) != 1) return;
  std::fputs("\nPress Enter to close this window.", stderr);
  std::getchar();
}
#endif

// On a Windows console: UTF-8 output, so that paths and names print as they are, and escape
// sequences where the console takes them (Windows 10 and later).
void PrepareConsole() {
#ifdef _WIN32
  HANDLE error_output = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(error_output, &mode)) return;  // not a console
  g_terminal_escapes =
      ::SetConsoleMode(error_output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  g_console_code_page = ::GetConsoleOutputCP();
  if (g_console_code_page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(RestoreConsoleCodePage);
  }
  std::atexit(WaitIfTheConsoleIsOurs);  // run before the code page is restored
#endif
}

// Whether standard error is a terminal (the progress display goes there only then).
bool StderrIsTerminal() {
#ifdef _WIN32
  return ::_isatty(2) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

// The arguments as UTF-8: on Windows the narrow argv is in the system's code page, which
// cannot hold every file name; the wide command line can.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide != nullptr && count == argc) {
    for (int i = 0; i < count; ++i)
      arguments[static_cast<std::size_t>(i)] = coldiv::Utf8FromWide(wide[i]);
  }
  if (wide != nullptr) ::LocalFree(wide);
#endif
  return arguments;
}

// One status line on the terminal, rewritten in place; silent during the first second so
// that quick runs print nothing.
class ProgressDisplay {
 public:
  void Update(const coldiv::RunProgress& progress) {
    const auto now = Clock::now();
    if (progress.stage == coldiv::RunProgress::Stage::kAnalysing &&
        analysis_start_ == Clock::time_point{}) {
      analysis_start_ = now;  // the first strip's end: the estimate runs from here
      analysis_fraction_start_ = progress.fraction;
    }
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    char line[160];
    if (progress.stage == coldiv::RunProgress::Stage::kReading) {
      const double percent = 100.0 * progress.fraction;
      std::snprintf(line, sizeof line, "reading: %zu rows (%.0f%%)", progress.rows, percent);
    } else {
      const double elapsed = std::chrono::duration<double>(now - analysis_start_).count();
      const double done = progress.fraction - analysis_fraction_start_;
      const double left = done > 0 ? elapsed / done * (1 - progress.fraction) : 0.0;
      std::snprintf(line, sizeof line, "analysing %zu rows: strip %zu of %zu, about %.0f s left",
                    progress.rows, progress.done, progress.total, left);
    }
    const std::string text = std::string("coldiv-cli: ") + line;
    if (g_terminal_escapes) {
      std::fprintf(stderr, "\r\033[K%s", text.c_str());
    } else {  // blanks over what the last line had beyond this one
      std::fprintf(
          stderr, "\r%s%s", text.c_str(),
          std::string(shown_length_ > text.size() ? shown_length_ - text.size() : 0, ' ').c_str());
    }
    shown_length_ = text.size();
    shown_ = true;
  }
  void Clear() {
    if (shown_) {
      if (g_terminal_escapes) {
        std::fputs("\r\033[K", stderr);
      } else {
        std::fprintf(stderr, "\r%s\r", std::string(shown_length_, ' ').c_str());
      }
    }
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
  Clock::time_point analysis_start_{};
  double analysis_fraction_start_ = 0;
  bool shown_ = false;
  std::size_t shown_length_ = 0;
};

// The separator named on the command line.
char SeparatorFromName(const std::string& name) {
  if (name == "," || name == "comma") return ',';
  if (name == ";" || name == "semicolon") return ';';
  if (name == "tab" || name == "\t" || name == "\\t") return '\t';
  return 0;  // auto
}

// --check on the fixed folder: what the fixed reading rules would read otherwise than meant.
int CheckFixedRun(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / coldiv::kDataFileName;
  const coldiv::DataFileCheck check = coldiv::CheckDataFile(path);
  std::string text;
  for (const std::string& finding : check.findings) {
    text += coldiv::EscapeControlCharacters(coldiv::PathText(path) + ": " + finding) + "\n";
  }
  if (check.findings.empty()) {
    text = coldiv::PathText(path) + ": " + std::to_string(check.rows) + " rows of " +
           std::to_string(check.columns) + " fields; nothing looks wrong\n";
  }
  if (PrintAndExit(text) != 0) return 1;
  return check.findings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  OpenMissingStandardDescriptors();
  // A closed pipe on stdout or stderr makes a write fail (reported by the exit status)
  // instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  PrepareConsole();
  std::vector<std::string> arguments = Utf8Arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (std::string& argument : arguments) utf8_argv.push_back(argument.data());

  CLI::App app(Description(), "coldiv-cli");
  app.footer(kFooter);
  app.set_help_flag("-h,--help", "show this text and exit");
  app.get_formatter()->column_width(kHelpNameWidth);
  std::string folder_text;
  unsigned threads = 0;
  bool quiet = false;
  bool version = false;
  bool check = false;
  coldiv::TableRunOptions table;
  std::string positional_input;
  std::string format = "csv";
  std::string header = "auto";
  std::string separator = "auto";
  std::string missing = "error";
  bool row_names = false;
  bool no_row_names = false;
  std::string method;

  auto* dir = app.add_option("--dir", folder_text, "run in DIR instead of the fixed folder")
                  ->option_text("DIR");
  app.add_option("--threads", threads,
                 "use N threads (default: all cores); results do not depend on N")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("-q,--quiet", quiet,
               "no progress display (it shows only on a terminal, after a second) and no notes; "
               "what was guessed about a table and undefined statistics are still said");
  app.add_flag("--check", check,
               "look at the input without analysing it: with the fixed run, list what in f3.txt "
               "its reading rules would read otherwise than meant (exit 1 when anything); with "
               "--input, read the table and say how it was read");
  auto* method_option =
      app.add_option("--method", method,
                     "how the pair statistics are computed: pairwise (the default of the fixed "
                     "run: its order of every sum, the same bits on every machine) or "
                     "closed-form (the default of the table run: through their algebraic "
                     "forms, much faster on tall data and accurate to about the last digit, "
                     "which may then differ from the pairwise order's)")
          ->check(CLI::IsMember({"pairwise", "closed-form"}))
          ->option_text("pairwise|closed-form");
  app.add_flag("--version", version, "show the version and the vector kernel, and exit");
  auto* input = app.add_option("-i,--input", table.input,
                               "read the table in FILE ('-' for standard input) instead of the "
                               "fixed run")
                    ->option_text("FILE");
  auto* positional =
      app.add_option("FILE", positional_input, "the same as --input FILE")->type_name("");
  auto* output = app.add_option("-o,--output", table.output,
                                "write the statistics to FILE (default '-', standard output)")
                     ->option_text("FILE");
  auto* format_option = app.add_option("--format", format, "csv (default), tsv or json")
                            ->check(CLI::IsMember({"csv", "tsv", "json"}))
                            ->option_text("csv|tsv|json");
  auto* header_option =
      app.add_option(
             "--header", header,
             "auto (default: a first line with text, or of whole numbers above named lines or "
             "decimals; '#' lines before it skipped), yes, no")
          ->check(CLI::IsMember({"auto", "yes", "no"}))
          ->option_text("auto|yes|no");
  auto* row_names_option =
      app.add_flag("--row-names", row_names,
                   "the first field of every line names the row (default: when the header's "
                   "first field is empty or the header is one field short, as pandas and R "
                   "write row names, when the first column is named like ids, or when it counts "
                   "the lines)");
  auto* no_row_names_option =
      app.add_flag("--no-row-names", no_row_names,
                   "the first field of every line is a value, whatever the header");
  row_names_option->excludes(no_row_names_option);
  auto* separator_option =
      app.add_option("--sep", separator, "auto (default: from the first lines), ',', ';' or tab")
          ->check(CLI::IsMember({"auto", ",", ";", "tab", "\t", "\\t", "comma", "semicolon"}))
          ->option_text("auto|,|;|tab");
  bool keep_going_flag = false;
  auto* keep_going = app.add_flag(
      "--keep-going", keep_going_flag,
      "write an undefined statistic as NA (null in JSON) and name its column and reason on "
      "stderr (the default)");
  auto* strict = app.add_flag("--strict", table.strict,
                              "stop at the first undefined statistic, as the fixed run does");
  strict->excludes(keep_going);
  std::string decimal = "auto";
  auto* decimal_option =
      app.add_option("--decimal", decimal,
                     "auto (default: a comma when the separator is ';' or tab and the first "
                     "lines hold numbers such as 0,55), '.' or ','")
          ->check(CLI::IsMember({"auto", ".", ","}))
          ->option_text("auto|.|,");
  auto* columns_option =
      app.add_option("--columns", table.reading.columns,
                     "analyse only these columns, by header name or number (from 1, after the "
                     "row names), in the file's order")
          ->delimiter(',')
          ->option_text("A,B,...");
  auto* drop_option = app.add_option("--drop", table.reading.drop,
                                     "leave out these columns (a text column, say), by header "
                                     "name or number; may be given again")
                          ->delimiter(',')
                          ->option_text("A,B,...");
  auto* missing_option =
      app.add_option("--missing", missing,
                     "error (default) or zero: what an empty cell, NA, NaN, N/A or inf is")
          ->check(CLI::IsMember({"error", "zero"}))
          ->option_text("error|zero");
  auto* transpose = app.add_flag("--transpose", table.reading.transpose,
                                 "each line of the table is a unit (a sample), instead of each "
                                 "column; without it or --no-transpose, which way the units run "
                                 "is said even under --quiet");
  bool columns_are_units = false;
  auto* no_transpose = app.add_flag("--no-transpose", columns_are_units,
                                    "each column of the table is a unit, as by default (said so, "
                                    "the note on the orientation keeps quiet under --quiet)");
  transpose->excludes(no_transpose);
  input->excludes(dir)->excludes(positional);
  positional->excludes(dir);

  // "--output=" would take the next argument as its value (a file named "--quiet").
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    if (argument.starts_with("-") && argument.size() > 1 && argument.back() == '=' &&
        argument.find('=') == argument.size() - 1) {
      return UsageError(argument.substr(0, argument.size() - 1) + " needs a value after '='");
    }
  }
  // Descriptions wrapped so that the help fits 100 columns.
  for (CLI::Option* option : app.get_options()) {
    option->description(Wrapped(option->get_description(), kHelpTextWidth));
  }
  try {
    app.parse(argc, utf8_argv.data());
  } catch (const CLI::CallForHelp&) {
    return PrintAndExit(app.help());
  } catch (const CLI::ExtrasError& error) {
    return UsageError(std::string("unknown argument: ") + error.what());
  } catch (const CLI::ParseError& error) {
    return UsageError(error.what());
  }
  // A kernel asked for by name and not run would make a measurement of it silently wrong.
  if (const std::string problem = coldiv::VectorKernelRequestProblem(); !problem.empty()) {
    std::fprintf(stderr, "coldiv-cli: warning: %s\n", problem.c_str());
  }
  if (version) {
    const std::string text = std::string("coldiv-cli " COLDIV_VERSION " (vector kernel: ") +
                             coldiv::VectorKernelName() + ")\n";
    return PrintAndExit(text);
  }
  if (!positional_input.empty()) table.input = positional_input;
  const bool table_run = input->count() > 0 || positional->count() > 0;
  if (!table_run) {
    for (CLI::Option* table_option :
         {output, format_option, header_option, row_names_option, no_row_names_option,
          separator_option, keep_going, strict, decimal_option, columns_option, drop_option,
          missing_option, transpose, no_transpose}) {
      if (table_option->count() > 0) {
        return UsageError(table_option->get_name() +
                          " belongs to the table run: give --input FILE");
      }
    }
  }
  if (dir->count() > 0 && folder_text.empty()) {
    return UsageError("--dir needs a folder (use --dir . for this one)");
  }
  if (table_run && table.input.empty())
    return UsageError("--input needs a file ('-' for standard input)");
  if (table_run && table.output.empty())
    return UsageError("--output needs a file ('-' for standard output)");

#ifdef SIGXFSZ
  // A file-size limit must surface as a failed write (reported), not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  ProgressDisplay display;
  std::function<void(const coldiv::RunProgress&)> progress;
  if (!quiet && StderrIsTerminal()) {
    progress = [&](const coldiv::RunProgress& update) { display.Update(update); };
  }
  try {
    if (!table_run) {
      const std::filesystem::path folder =
          dir->count() > 0 ? coldiv::PathFromUtf8(folder_text) : coldiv::FixedFolder();
      if (check) return CheckFixedRun(folder);
      coldiv::RunOptions options;
      options.threads = threads;
      options.progress = progress;
      if (method_option->count() > 0) coldiv::AnalysisMethodFromName(method, options.method);
      coldiv::RunSequence(folder, options);
    } else {
      table.format = format == "tsv"    ? coldiv::TableFormat::kTsv
                     : format == "json" ? coldiv::TableFormat::kJson
                                        : coldiv::TableFormat::kCsv;
      table.reading.header = header == "yes"  ? coldiv::HeaderRule::kYes
                             : header == "no" ? coldiv::HeaderRule::kNo
                                              : coldiv::HeaderRule::kAuto;
      if (row_names) table.reading.row_names = coldiv::RowNamesRule::kYes;
      if (no_row_names) table.reading.row_names = coldiv::RowNamesRule::kNo;
      table.reading.separator = SeparatorFromName(separator);
      table.reading.decimal = decimal == "auto" ? 0 : decimal.front();
      table.orientation_stated = transpose->count() > 0 || no_transpose->count() > 0;
      table.reading.missing =
          missing == "zero" ? coldiv::MissingValues::kZero : coldiv::MissingValues::kError;
      table.threads = threads;
      if (table.output == "-" && g_stdout_closed) {
        throw coldiv::RunError(coldiv::ErrorKind::kPathFileAccess, "standard output",
                               "it is closed, so the table would be lost; give --output FILE");
      }
      if (method_option->count() > 0) coldiv::AnalysisMethodFromName(method, table.method);
      table.progress = progress;
      // Names and fields in notes may hold anything: escaped, they cannot move the cursor.
      const auto say = [&](const std::string& line) {
        display.Clear();
        std::fprintf(stderr, "coldiv-cli: %s\n", coldiv::EscapeControlCharacters(line).c_str());
      };
      if (!quiet || check) table.note = say;
      table.warning = say;
      if (check) {
        coldiv::CheckTable(table);
      } else {
        coldiv::RunTable(table);
      }
    }
  } catch (const std::exception& error) {
    display.Clear();
    std::fprintf(stderr, "coldiv-cli: %s\n", error.what());
    return 1;
  }
  display.Clear();
  return 0;
}
