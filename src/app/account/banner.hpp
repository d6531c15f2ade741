#pragma once
// The picture shown at sign-in and sign-up: a moth beside a quill, 80 columns by 32
// lines, in 256-colour terminal escapes.
#include <string>

namespace quillmoth::app {

inline constexpr int kBannerWidth = 80;
inline constexpr int kBannerHeight = 32;

// Background setting first, a foreground setting before every character, a line feed
// after every line, and the attribute reset at the very end.
std::string Banner();

}  // namespace quillmoth::app
