// The program's window: "Run" performs the run sequence, "Quit" ends the program.
#pragma once

#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>

#include "app/window_layout.h"

class QThread;

namespace coldiv {

/// Readies the window's process before Qt starts: a file-size limit becomes a reported
/// failure instead of ending the process, and without a display it says what to do instead
/// of Qt's abort. False when no window can open (the message is printed).
bool PrepareWindowProcess();

/// The folder the window's run works in: the fixed folder (a test may name another through
/// COLDIV_TEST_FOLDER, which users never set).
std::filesystem::path WindowRunFolder();

/// The window Form1: a 250 x 167 pixel client area with the push buttons Command1 "Run" and
/// Command2 "Quit". Positions and sizes are the layout's twips at 15 twips a pixel; Qt scales
/// them with the display on high-DPI screens.
///
/// "Run" performs the run sequence in `folder` on a worker thread, so the window keeps
/// painting; both buttons are disabled and the busy cursor shows while it lasts. A successful
/// run ends the program with status 0 and no message. A failed run shows a modal critical
/// message with the error's number and description, then ends the program with status 1.
/// "Quit", and closing the window while idle, end the program with status 0 at once.
class Form1 : public QWidget {
  Q_OBJECT

 public:
  /// How the window ends the program; the shipped program exits the application's event loop.
  using EndProgram = std::function<void(int exit_status)>;

  Form1(std::filesystem::path folder, EndProgram end_program, QWidget* parent = nullptr);
  ~Form1() override;

  static constexpr int kTwipsPerPixel = 15;
  static constexpr int kClientWidthTwips = window_layout::kClientWidthTwips;
  static constexpr int kClientHeightTwips = window_layout::kClientHeightTwips;
  static constexpr int kButtonLeftTwips = window_layout::kButtonLeftTwips;
  static constexpr int kRunButtonTopTwips = window_layout::kRunButtonTopTwips;
  static constexpr int kQuitButtonTopTwips = window_layout::kQuitButtonTopTwips;
  static constexpr int kButtonWidthTwips = window_layout::kButtonWidthTwips;
  static constexpr int kButtonHeightTwips = window_layout::kButtonHeightTwips;

 public slots:
  void RunAnalysis();
  void QuitProgram();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FinishRun();

  std::filesystem::path folder_;
  EndProgram end_program_;
  QPushButton* command1_;
  QPushButton* command2_;
  QThread* worker_ = nullptr;
  std::string error_message_;  // written by the worker, read after it has finished
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace coldiv
