// The window's layout, in twips (1/1440 inch; 15 twips make a pixel at 96 dots per inch),
// shared by the Qt window and the Win32 one.
#pragma once

namespace coldiv::window_layout {

inline constexpr int kTwipsPerInch = 1440;
inline constexpr int kClientWidthTwips = 3750;   // 250 pixels at 96 DPI
inline constexpr int kClientHeightTwips = 2505;  // 167 pixels
inline constexpr int kButtonLeftTwips = 1680;
inline constexpr int kRunButtonTopTwips = 1080;   // Command1 "Run", tab order 0
inline constexpr int kQuitButtonTopTwips = 1680;  // Command2 "Quit", tab order 1
inline constexpr int kButtonWidthTwips = 1212;
inline constexpr int kButtonHeightTwips = 492;

}  // namespace coldiv::window_layout
