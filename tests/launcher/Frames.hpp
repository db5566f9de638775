#pragma once

#include <SDL.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace launcher {
class LauncherWindow;
}

namespace launcher_test {

struct SurfaceDeleter
{
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

// The frame the launcher window should show, built independently from the
// stored picture and font: strip colour, picture, a bar `barWidth` wide and
// `text` centred in the strip (nothing for null).
enum class Backdrop
{
    Picture,
    // The picture did not load: the strip colour shows everywhere.
    ColourOnly,
};
SurfacePtr ExpectedFrame(const SDL_PixelFormat& format, int barWidth, const char* text,
                         Backdrop backdrop = Backdrop::Picture);

// Empty when both surfaces hold the same RGB pixels, else where they differ.
std::string FrameDifference(SDL_Surface* expected, SDL_Surface* actual);

// Runs the window's loop until it returns, closing it through Close at once or
// from another thread after `closeAfter`. A watchdog ends a loop that does not
// return within 10 seconds; the result is false then, or if RunLoop returned true.
bool RunUntilClosed(launcher::LauncherWindow& window,
                    std::optional<std::chrono::milliseconds> closeAfter = std::nullopt);

// The width of `text` in the status font.
int TextWidth(const char* text);

} // namespace launcher_test
