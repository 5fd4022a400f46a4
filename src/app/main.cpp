// coldiv: the desktop window.
#include <QApplication>

#include "app/main_window.h"

// Readies the process before Qt starts, then returns the status that the window's callback gives
// the event loop.
int main(int argc, char** argv) {
  if (!coldiv::PrepareWindowProcess()) return 1;
  QApplication app(argc, argv);
  coldiv::Form1 window(coldiv::WindowRunFolder(),
                       [](int exit_status) { QCoreApplication::exit(exit_status); });
  window.show();
  return app.exec();
}
