// coldiv on Windows: the window Form1 with "Run" and "Quit", in plain Win32.
//
// Built from the window's layout in twips, converted with the screen's DPI. "Run" performs the
// run sequence on a worker thread, both buttons disabled and the wait cursor showing; a
// failure shows a modal message box with the error's number and text. The program ends after
// the run, with status 0 on success and 1 after a failure; "Quit" and closing the window
// while idle end it with status 0.
#include <windows.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "app/run_sequence.h"
#include "app/window_layout.h"
#include "common/wide_text.h"

namespace {

namespace layout = coldiv::window_layout;

constexpr int kRunId = 1;   // Command1
constexpr int kQuitId = 2;  // Command2
constexpr UINT kRunFinished = WM_APP + 1;

struct Form1 {
  HWND window = nullptr;
  HWND command1 = nullptr;
  HWND command2 = nullptr;
  std::filesystem::path folder;
  std::thread worker;
  bool running = false;
  std::wstring error_message;  // written by the worker, read after it has finished
  int exit_status = 0;
  HFONT font = nullptr;  // the system's message font at the window's DPI
};

Form1 g_form;

int Pixels(int twips, int dpi) { return ::MulDiv(twips, dpi, layout::kTwipsPerInch); }

// The system's message font (what dialogs use), at `dpi`: its height is given at the DPI of
// the system, the screen's when the program started.
HFONT MessageFont(int dpi, int system_dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    return nullptr;
  }
  metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, dpi, system_dpi);
  return ::CreateFontIndirectW(&metrics.lfMessageFont);
}

// The buttons' places and font at `dpi`, from the layout in twips.
void LayOutButtons(int dpi, int system_dpi) {
  HFONT font = MessageFont(dpi, system_dpi);
  const auto place = [&](HWND button, int top_twips) {
    ::SetWindowPos(button, nullptr, Pixels(layout::kButtonLeftTwips, dpi), Pixels(top_twips, dpi),
                   Pixels(layout::kButtonWidthTwips, dpi), Pixels(layout::kButtonHeightTwips, dpi),
                   SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(
        button, WM_SETFONT,
        reinterpret_cast<WPARAM>(font != nullptr ? font : ::GetStockObject(DEFAULT_GUI_FONT)),
        TRUE);
  };
  place(g_form.command1, layout::kRunButtonTopTwips);
  place(g_form.command2, layout::kQuitButtonTopTwips);
  if (g_form.font != nullptr) ::DeleteObject(g_form.font);
  g_form.font = font;
}

int g_system_dpi = 96;

void RunAnalysis() {
  if (g_form.running) return;
  g_form.running = true;
  ::EnableWindow(g_form.command1, FALSE);
  ::EnableWindow(g_form.command2, FALSE);
  ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
  g_form.worker = std::thread([] {
    std::wstring message;
    try {
      coldiv::RunSequence(g_form.folder);
    } catch (const std::exception& error) {
      message = coldiv::WideFromUtf8(error.what());
      if (message.empty()) message = L"error";
    }
    g_form.error_message = std::move(message);
    ::PostMessageW(g_form.window, kRunFinished, 0, 0);
  });
}

void FinishRun() {
  g_form.worker.join();
  g_form.running = false;
  if (!g_form.error_message.empty()) {
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    ::MessageBoxW(g_form.window, g_form.error_message.c_str(), L"coldiv", MB_OK | MB_ICONERROR);
    g_form.exit_status = 1;
  }
  ::DestroyWindow(g_form.window);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == kRunId && HIWORD(wparam) == BN_CLICKED) {
        RunAnalysis();
        return 0;
      }
      if (LOWORD(wparam) == kQuitId && HIWORD(wparam) == BN_CLICKED && !g_form.running) {
        ::DestroyWindow(window);  // QuitProgram: nothing is touched
        return 0;
      }
      break;
    case WM_SETCURSOR:
      if (g_form.running) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_CLOSE:
      if (g_form.running) return 0;  // a run is not interrupted; it ends the program itself
      break;
    case kRunFinished:
      FinishRun();
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale (the manifest promises per-monitor awareness):
      // take the size Windows suggests and lay the buttons out again.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      LayOutButtons(HIWORD(wparam), g_system_dpi);
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(g_form.exit_status);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  // Test-only: the end-to-end test points the run at a temporary folder, so that it never
  // touches the real fixed folder. Users never set this.
  const wchar_t* test_folder = ::_wgetenv(L"COLDIV_TEST_FOLDER");
  g_form.folder =
      test_folder != nullptr ? std::filesystem::path(test_folder) : coldiv::FixedFolder();

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));  // the program's icon
  window_class.hIconSm = window_class.hIcon;
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = L"Form1";
  if (::RegisterClassExW(&window_class) == 0) return 1;

  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  g_system_dpi = dpi;
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
  RECT frame{0, 0, Pixels(layout::kClientWidthTwips, dpi), Pixels(layout::kClientHeightTwips, dpi)};
  ::AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  g_form.window = ::CreateWindowExW(0, L"Form1", L"Form1", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                    frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                    nullptr, instance, nullptr);
  if (g_form.window == nullptr) return 1;

  // Created in tab order: Command1 "Run" (0), then Command2 "Quit" (1); placed and given the
  // message font by LayOutButtons.
  auto button = [&](const wchar_t* caption, int id, DWORD style) {
    return ::CreateWindowExW(0, L"BUTTON", caption, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, 0,
                             0, 0, 0, g_form.window,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  };
  g_form.command1 = button(L"Run", kRunId, BS_DEFPUSHBUTTON);
  g_form.command2 = button(L"Quit", kQuitId, BS_PUSHBUTTON);
  LayOutButtons(dpi, dpi);
  ::ShowWindow(g_form.window, show);
  ::SetFocus(g_form.command1);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (::IsDialogMessageW(g_form.window, &message)) continue;  // Tab between the buttons
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}
