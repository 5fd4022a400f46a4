// coldiv: the desktop window.
#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/main_window.h"
#include "app/run_sequence.h"

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // A file-size limit must surface as a failed write, reported as "disk full" in the
  // message box, not kill the window.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(__linux__)
  // Without a display Qt aborts with advice to reinstall; say what to do instead.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    std::fputs(
        "coldiv: no display to open the window on (DISPLAY is not set); coldiv-cli does "
        "the same run without a window\n",
        stderr);
    return 1;
  }
#endif
  QApplication app(argc, argv);
  // Test-only: the window's end-to-end test points the run at a temporary folder, so that it
  // never touches the real fixed folder. Users never set this.
  const char* test_folder = std::getenv("COLDIV_TEST_FOLDER");
  coldiv::Form1 window(
      test_folder != nullptr ? std::filesystem::path(test_folder) : coldiv::FixedFolder(),
      [](int exit_status) { QCoreApplication::exit(exit_status); });
  window.show();
  return app.exec();
}
