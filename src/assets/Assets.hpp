#pragma once

#include <span>

// The launcher window's picture and font, stored in the program image.
namespace assets {

// The window's picture: a baseline JPEG of 400 by 247 pixels.
std::span<const unsigned char> Picture();

// The status line's font (OpenType, CFF outlines) followed by three zero bytes.
std::span<const unsigned char> Font();

} // namespace assets
