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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// An option that takes one of a few words, each standing for a value of `target`: a word
// not among them is a usage error naming the words.
template <typename Target, typename Value>
CLI::Option* AddChoice(CLI::App& app, const std::string& name, Target& target,
                       std::vector<std::pair<std::string, Value>> choices,
                       const std::string& description) {
  std::vector<std::string> words;
  for (const auto& choice : choices) words.push_back(choice.first);
  return app
      .add_option_function<std::string>(
          name,
          [&target, choices](const std::string& word) {
            for (const auto& [choice_word, value] : choices) {
              if (choice_word == word) target = value;
            }
          },
          description)
      ->check(CLI::IsMember(words));
}

// The help's heading of the options that belong to the table run.
constexpr const char* kTableRunGroup = "Table run (with --input FILE, or FILE)";

// What the command line asks for.
struct Command {
  bool version = false;
  bool check = false;
  bool quiet = false;
  bool table_run = false;
  unsigned threads = 0;
  std::optional<coldiv::AnalysisMethod> method;  // unless given, each run's own default
  std::filesystem::path folder;                  // the fixed run's folder
  coldiv::TableRunOptions table;
};

// The command, or the exit status when there is nothing to run (the help, a usage error).
std::variant<Command, int> ParseArguments(std::vector<std::string>& arguments) {
  // "--output=" would take the next argument as its value (a file named "--quiet").
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    if (argument.starts_with("-") && argument.size() > 1 && argument.back() == '=' &&
        argument.find('=') == argument.size() - 1) {
      return UsageError(argument.substr(0, argument.size() - 1) + " needs a value after '='");
    }
  }
  Command command;
  coldiv::TableRunOptions& table = command.table;
  CLI::App app(Description(), "coldiv-cli");
  app.footer(kFooter);
  app.set_help_flag("-h,--help", "show this text and exit");
  app.get_formatter()->column_width(kHelpNameWidth);

  std::string folder_text;
  auto* dir = app.add_option("--dir", folder_text, "run in DIR instead of the fixed folder")
                  ->option_text("DIR");
  app.add_option("--threads", command.threads,
                 "use N threads (default: the cores it may run on); results do not depend on N")
      ->option_text("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("-q,--quiet", command.quiet,
               "no progress display (it shows only on a terminal, after a second) and no notes; "
               "what was guessed about a table and undefined statistics are still said");
  app.add_flag("--check", command.check,
               "look at the input without analysing it: with the fixed run, list what in f3.txt "
               "its reading rules would read otherwise than meant (exit 1 when anything); with "
               "--input, read the table and say how it was read");
  AddChoice<std::optional<coldiv::AnalysisMethod>, coldiv::AnalysisMethod>(
      app, "--method", command.method,
      {{"pairwise", coldiv::AnalysisMethod::kPairwise},
       {"closed-form", coldiv::AnalysisMethod::kClosedForm}},
      "how the pair statistics are computed: pairwise (the default of the fixed run: its "
      "order of every sum, the same bits on every machine) or closed-form (the default of "
      "the table run: through their algebraic forms, much faster on tall data and accurate "
      "to about the last digit, which may then differ from the pairwise order's)")
      ->option_text("pairwise|closed-form");
  app.add_flag("--version", command.version, "show the version and the vector kernel, and exit");

  // The table run's options.
  std::string positional_input;
  auto* input = app.add_option("-i,--input", table.input,
                               "read the table in FILE ('-' for standard input) instead of the "
                               "fixed run")
                    ->option_text("FILE")
                    ->group(kTableRunGroup);
  auto* positional =
      app.add_option("FILE", positional_input, "the same as --input FILE")->type_name("");
  app.add_option("-o,--output", table.output,
                 "write the statistics to FILE (default '-', standard output)")
      ->option_text("FILE")
      ->group(kTableRunGroup);
  AddChoice<coldiv::TableFormat, coldiv::TableFormat>(app, "--format", table.format,
                                                      {{"csv", coldiv::TableFormat::kCsv},
                                                       {"tsv", coldiv::TableFormat::kTsv},
                                                       {"json", coldiv::TableFormat::kJson}},
                                                      "csv (default), tsv or json")
      ->option_text("csv|tsv|json")
      ->group(kTableRunGroup);
  AddChoice<coldiv::HeaderRule, coldiv::HeaderRule>(
      app, "--header", table.reading.header,
      {{"auto", coldiv::HeaderRule::kAuto},
       {"yes", coldiv::HeaderRule::kYes},
       {"no", coldiv::HeaderRule::kNo}},
      "auto (default: a first line with text, or of whole numbers above named lines or "
      "decimals; '#' lines before it skipped), yes, no")
      ->option_text("auto|yes|no")
      ->group(kTableRunGroup);
  auto* row_names =
      app.add_flag_callback(
             "--row-names", [&] { table.reading.row_names = coldiv::RowNamesRule::kYes; },
             "the first field of every line names the row (default: when the "
             "header's first field is empty or the header is one field short, as "
             "pandas and R write row names, when the first column is named like "
             "ids, or when it counts the lines)")
          ->group(kTableRunGroup);
  app.add_flag_callback(
         "--no-row-names", [&] { table.reading.row_names = coldiv::RowNamesRule::kNo; },
         "the first field of every line is a value, whatever the header")
      ->group(kTableRunGroup)
      ->excludes(row_names);
  AddChoice<char, char>(app, "--sep", table.reading.separator,
                        {{"auto", '\0'},
                         {",", ','},
                         {";", ';'},
                         {"tab", '\t'},
                         {"\t", '\t'},
                         {"\\t", '\t'},
                         {"comma", ','},
                         {"semicolon", ';'}},
                        "auto (default: from the first lines), ',', ';' or tab")
      ->option_text("auto|,|;|tab")
      ->group(kTableRunGroup);
  auto* keep_going = app.add_flag_callback(
                            "--keep-going", [] {},
                            "write an undefined statistic as NA (null in JSON) and name its "
                            "column and reason on stderr (the default)")
                         ->group(kTableRunGroup);
  app.add_flag("--strict", table.strict,
               "stop at the first undefined statistic, as the fixed run does")
      ->group(kTableRunGroup)
      ->excludes(keep_going);
  AddChoice<char, char>(app, "--decimal", table.reading.decimal,
                        {{"auto", '\0'}, {".", '.'}, {",", ','}},
                        "auto (default: a comma when the separator is ';' or tab and the first "
                        "lines hold numbers such as 0,55), '.' or ','")
      ->option_text("auto|.|,")
      ->group(kTableRunGroup);
  app.add_option("--columns", table.reading.columns,
                 "analyse only these columns, by header name or number (from 1, after the row "
                 "names), in the file's order")
      ->delimiter(',')
      ->option_text("A,B,...")
      ->group(kTableRunGroup);
  app.add_option("--drop", table.reading.drop,
                 "leave out these columns (a text column, say), by header name or number; may "
                 "be given again")
      ->delimiter(',')
      ->option_text("A,B,...")
      ->group(kTableRunGroup);
  AddChoice<coldiv::MissingValues, coldiv::MissingValues>(
      app, "--missing", table.reading.missing,
      {{"error", coldiv::MissingValues::kError}, {"zero", coldiv::MissingValues::kZero}},
      "error (default) or zero: what an empty cell, NA, NaN, N/A or inf is")
      ->option_text("error|zero")
      ->group(kTableRunGroup);
  auto* transpose = app.add_flag_callback(
                           "--transpose",
                           [&] {
                             table.reading.transpose = true;
                             table.orientation_stated = true;
                           },
                           "each line of the table is a unit (a sample), instead of each "
                           "column; without it or --no-transpose, which way the units run is "
                           "said even under --quiet")
                        ->group(kTableRunGroup);
  app.add_flag_callback(
         "--no-transpose", [&] { table.orientation_stated = true; },
         "each column of the table is a unit, as by default (said so, the note "
         "on the orientation keeps quiet under --quiet)")
      ->group(kTableRunGroup)
      ->excludes(transpose);
  input->excludes(dir)->excludes(positional);
  positional->excludes(dir);

  // Descriptions wrapped so that the help fits 100 columns.
  for (CLI::Option* option : app.get_options()) {
    option->description(Wrapped(option->get_description(), kHelpTextWidth));
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return PrintAndExit(app.help());
  } catch (const CLI::ExtrasError& error) {
    return UsageError(std::string("unknown argument: ") + error.what());
  } catch (const CLI::ParseError& error) {
    return UsageError(error.what());
  }

  if (!positional_input.empty()) table.input = positional_input;
  command.table_run = input->count() > 0 || positional->count() > 0;
  if (!command.table_run) {
    for (const CLI::Option* option : app.get_options()) {
      if (option->get_group() == kTableRunGroup && option->count() > 0) {
        return UsageError(option->get_name() + " belongs to the table run: give --input FILE");
      }
    }
  }
  if (dir->count() > 0 && folder_text.empty()) {
    return UsageError("--dir needs a folder (use --dir . for this one)");
  }
  if (command.table_run && table.input.empty())
    return UsageError("--input needs a file ('-' for standard input)");
  if (command.table_run && table.output.empty())
    return UsageError("--output needs a file ('-' for standard output)");
  command.folder = dir->count() > 0 ? coldiv::PathFromUtf8(folder_text) : coldiv::FixedFolder();
  return command;
}

// The fixed run on the command's folder, or its --check.
int RunFixed(const Command& command,
             const std::function<void(const coldiv::RunProgress&)>& progress) {
  if (command.check) return CheckFixedRun(command.folder);
  coldiv::RunOptions options;
  options.threads = command.threads;
  options.progress = progress;
  if (command.method) options.method = *command.method;
  coldiv::RunSequence(command.folder, options);
  return 0;
}

// The table run, or its --check; notes and warnings go to stderr between progress lines.
int RunTable(Command& command, ProgressDisplay& display,
             const std::function<void(const coldiv::RunProgress&)>& progress) {
  coldiv::TableRunOptions& table = command.table;
  table.threads = command.threads;
  if (command.method) table.method = *command.method;
  if (table.output == "-" && g_stdout_closed) {
    throw coldiv::RunError(coldiv::ErrorKind::kPathFileAccess, "standard output",
                           "it is closed, so the table would be lost; give --output FILE");
  }
  table.progress = progress;
  // Names and fields in notes may hold anything: escaped, they cannot move the cursor.
  const auto say = [&](const std::string& line) {
    display.Clear();
    std::fprintf(stderr, "coldiv-cli: %s\n", coldiv::EscapeControlCharacters(line).c_str());
  };
  if (!command.quiet || command.check) table.note = say;
  table.warning = say;
  if (command.check) {
    coldiv::CheckTable(table);
  } else {
    coldiv::RunTable(table);
  }
  return 0;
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
  std::variant<Command, int> parsed = ParseArguments(arguments);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Command& command = std::get<Command>(parsed);

  // A kernel asked for by name and not run would make a measurement of it silently wrong.
  if (const std::string problem = coldiv::VectorKernelRequestProblem(); !problem.empty()) {
    std::fprintf(stderr, "coldiv-cli: warning: %s\n", problem.c_str());
  }
  if (command.version) {
    return PrintAndExit(std::string("coldiv-cli " COLDIV_VERSION " (vector kernel: ") +
                        coldiv::VectorKernelName() + ")\n");
  }
#ifdef SIGXFSZ
  // A file-size limit must surface as a failed write (reported), not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  ProgressDisplay display;
  std::function<void(const coldiv::RunProgress&)> progress;
  if (!command.quiet && StderrIsTerminal()) {
    progress = [&](const coldiv::RunProgress& update) { display.Update(update); };
  }
  int status = 0;
  try {
    status = command.table_run ? RunTable(command, display, progress) : RunFixed(command, progress);
  } catch (const std::exception& error) {
    display.Clear();
    std::fprintf(stderr, "coldiv-cli: %s\n", error.what());
    return 1;
  }
  display.Clear();
  return status;
}
