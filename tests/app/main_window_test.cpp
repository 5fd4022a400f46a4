// The window in-process on the offscreen platform: layout, Run, errors, Quit.
#include "app/main_window.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "test_support.h"

namespace coldiv {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // A window over `folder` whose end of program is recorded instead of exiting.
  struct Harness {
    // The callback stores the status through `this`, so a Harness must stay where it was built.
    explicit Harness(const std::filesystem::path& folder)
        : window(folder, [this](int status) { exit_status = status; }) {
      window.show();
    }
    // Looks the button up by object name; the result is null when no child has that name.
    QPushButton* Button(const char* name) { return window.findChild<QPushButton*>(name); }
    // Waits until the window has ended the program; false on time-out.
    bool WaitForEnd() {
      // Keeps the event loop running while it waits, so the run's events and dialogs are still
      // handled; gives up after 20 seconds.
      return QTest::qWaitFor([this] { return exit_status.has_value(); }, 20000);
    }
    // Declared before the window so that it is constructed first and destroyed last: the window's
    // callback writes to it.
    std::optional<int> exit_status;
    Form1 window;
  };

 private slots:
  void LayoutFollowsTheTwipGeometry() {
    TempFolder folder;
    Harness h(folder.path());
    QCOMPARE(h.window.windowTitle(), QStringLiteral("Form1"));
    // At 15 twips to a pixel, 3750 / 15 = 250 and 2505 / 15 = 167.
    QCOMPARE(h.window.size(), QSize(250, 167));  // 3750 x 2505 twips
    QPushButton* run = h.Button("Command1");
    QPushButton* quit = h.Button("Command2");
    QVERIFY(run != nullptr && quit != nullptr);
    QCOMPARE(run->text(), QStringLiteral("Run"));
    QCOMPARE(quit->text(), QStringLiteral("Quit"));
    // The sizes round to the nearest pixel: 1212 / 15 = 80.8 becomes 81, and 492 / 15 = 32.8
    // becomes 33.
    QCOMPARE(run->geometry(), QRect(112, 72, 81, 33));  // 1680, 1080, 1212, 492 twips
    QCOMPARE(quit->geometry(), QRect(112, 112, 81, 33));
    QCOMPARE(run->nextInFocusChain(), quit);
    // findChildren searches the whole tree, so a label or a nested container would also raise this
    // count.
    QCOMPARE(h.window.findChildren<QWidget*>().size(), 2);  // nothing else in the window
  }

  void RunWritesTheResultsAndEndsTheProgram() {
    TempFolder folder;
    WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
    Harness h(folder.path());
    QTest::mouseClick(h.Button("Command1"), Qt::LeftButton);
    // Checked before WaitForEnd, while the run's end has yet to be handled.
    QVERIFY(!h.Button("Command1")->isEnabled());  // both disabled while the run lasts
    QVERIFY(!h.Button("Command2")->isEnabled());
    QVERIFY(h.WaitForEnd());
    QCOMPARE(*h.exit_status, 0);
    // One line per column: the data has three rows of two columns.
    QCOMPARE(testing::CrLfLines(ReadFile(folder / "results2.txt")).size(), size_t{2});
    QVERIFY(std::filesystem::exists(folder / "results.txt"));
  }

  void ErrorShowsItsNumberAndDescriptionThenEnds() {
    TempFolder folder;
    WriteFile(folder / "f3.txt", "1,4,1\r\n2,1,1\r\n3,2,-9\r\n");  // column 3 total is -7
    Harness h(folder.path());
    QString shown;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer poll;
    // The message box is modal and holds up the run until it is dismissed, so a timer has to find
    // it, record what it shows and accept it from inside the event loop. Without the accept,
    // WaitForEnd would time out.
    connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown = box->text();
        icon = box->icon();
        box->accept();
      }
    });
    // Start polling before the click, so that the box is caught whenever it opens.
    poll.start(20);
    QTest::mouseClick(h.Button("Command1"), Qt::LeftButton);
    QVERIFY(h.WaitForEnd());
    QCOMPARE(*h.exit_status, 1);
    QVERIFY2(shown.startsWith("error 5: invalid argument: column 3"), qPrintable(shown));
    QCOMPARE(icon, QMessageBox::Critical);
    // The lines of columns 1 and 2 were written before the failure.
    QCOMPARE(testing::CrLfLines(ReadFile(folder / "results2.txt")).size(), size_t{2});
  }

  void QuitAndCloseTouchNoFile() {
    // Both ways out, the Quit button and closing the window itself, must report status 0 and leave
    // the data of earlier runs alone.
    for (bool by_frame : {false, true}) {
      TempFolder folder;
      WriteFile(folder / "f3.txt", "1,4\r\n2,1\r\n3,2\r\n");
      WriteFile(folder / "results2.txt", "old\r\n");
      WriteFile(folder / "results.txt", "old");
      Harness h(folder.path());
      if (by_frame) {
        h.window.close();
      } else {
        QTest::mouseClick(h.Button("Command2"), Qt::LeftButton);
      }
      // There is no wait here: the status must already be set when the click or the close returns.
      QVERIFY(h.exit_status.has_value());
      QCOMPARE(*h.exit_status, 0);
      QCOMPARE(ReadFile(folder / "results2.txt"), std::string("old\r\n"));
      QCOMPARE(ReadFile(folder / "results.txt"), std::string("old"));
    }
  }
};

}  // namespace coldiv

// Supplies main() with a QApplication and runs the private slots as tests. The moc include after
// it is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(coldiv::MainWindowTest)
#include "main_window_test.moc"
