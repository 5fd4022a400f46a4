#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/run_sequence.h"

namespace coldiv {
namespace {

// Twips to pixels at 96 dots per inch, rounded to the nearest pixel.
constexpr int Pixels(int twips) {
  return (twips + Form1::kTwipsPerPixel / 2) / Form1::kTwipsPerPixel;
}

}  // namespace

Form1::Form1(std::filesystem::path folder, EndProgram end_program, QWidget* parent)
    : QWidget(parent),
      folder_(std::move(folder)),
      end_program_(std::move(end_program)),
      command1_(new QPushButton(QStringLiteral("Run"), this)),
      command2_(new QPushButton(QStringLiteral("Quit"), this)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  setFixedSize(Pixels(kClientWidthTwips), Pixels(kClientHeightTwips));

  command1_->setObjectName(QStringLiteral("Command1"));
  command1_->setGeometry(Pixels(kButtonLeftTwips), Pixels(kRunButtonTopTwips),
                         Pixels(kButtonWidthTwips), Pixels(kButtonHeightTwips));
  command2_->setObjectName(QStringLiteral("Command2"));
  command2_->setGeometry(Pixels(kButtonLeftTwips), Pixels(kQuitButtonTopTwips),
                         Pixels(kButtonWidthTwips), Pixels(kButtonHeightTwips));
  setTabOrder(command1_, command2_);
  command1_->setFocus();

  connect(command1_, &QPushButton::clicked, this, &Form1::RunAnalysis);
  connect(command2_, &QPushButton::clicked, this, &Form1::QuitProgram);
}

Form1::~Form1() {
  if (worker_ != nullptr) worker_->wait();
}

void Form1::RunAnalysis() {
  if (worker_ != nullptr || ended_) return;  // a run happens at most once per start
  command1_->setEnabled(false);
  command2_->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);

  // The run is the only place that catches an error: the worker keeps its message for the
  // window, which reports it on the UI thread once the worker has finished.
  worker_ = QThread::create([this] {
    try {
      RunSequence(folder_);
    } catch (const std::exception& error) {
      error_message_ = error.what();
      failed_ = true;
    }
  });
  worker_->setParent(this);
  connect(worker_, &QThread::finished, this, &Form1::FinishRun);
  worker_->start();
}

void Form1::FinishRun() {
  worker_->wait();
  QApplication::restoreOverrideCursor();
  if (failed_) {
    QMessageBox::critical(this, QStringLiteral("coldiv"), QString::fromStdString(error_message_));
  }
  ended_ = true;
  end_program_(failed_ ? 1 : 0);
}

void Form1::QuitProgram() {
  if (worker_ != nullptr || ended_) return;
  ended_ = true;
  end_program_(0);
}

void Form1::closeEvent(QCloseEvent* event) {
  // While a run lasts the window does not end; afterwards, or while idle, it ends as Quit.
  if (worker_ != nullptr && !ended_) {
    event->ignore();
    return;
  }
  if (!ended_) QuitProgram();
  event->accept();
}

bool PrepareWindowProcess() {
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
    return false;
  }
#endif
  return true;
}

std::filesystem::path WindowRunFolder() {
  // Test-only: the window's end-to-end test points the run at a temporary folder, so that it
  // never touches the real fixed folder.
  const char* test_folder = std::getenv("COLDIV_TEST_FOLDER");
  return test_folder != nullptr ? std::filesystem::path(test_folder) : FixedFolder();
}

}  // namespace coldiv
