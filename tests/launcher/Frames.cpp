/*
 * Builds the frames the launcher window is expected to show and compares them with what it
 * actually drew, using the stored assets directly rather than the window's own drawing code.
 * ExpectedFrame layers, in order, a solid fill, the stored picture at the top-left, a bar along
 * the bottom strip and text from the stored font centred in that strip. FrameDifference compares
 * two surfaces pixel by pixel in RGB terms. RunUntilClosed drives a window's RunLoop alongside an
 * optional closer thread and a watchdog thread. OpenFont initialises SDL_ttf on first use, so
 * TextWidth and frames with text need nothing set up beyond SDL.
 */
#include "launcher/Frames.hpp"

#include "assets/Assets.hpp"
#include "launcher/LauncherWindow.hpp"

#include <SDL_image.h>
#include <SDL_ttf.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace launcher_test {

namespace {

// The picture area is 247 rows and the strip below it 23 rows, which together fill the 270-row
// window.
constexpr int Width = 400;
constexpr int Height = 270;
constexpr int PictureHeight = 247;
constexpr int StripHeight = 23;

struct FontCloser
{
    void operator()(TTF_Font* font) const { TTF_CloseFont(font); }
};

std::unique_ptr<TTF_Font, FontCloser> OpenFont()
{
    if (!TTF_WasInit()) {
        TTF_Init();
    }
    const auto bytes = assets::Font();
    // The font takes ownership of the RWops (the second argument is 1) and is opened at point size
    // 18, so the text metrics match the status font.
    TTF_Font* font = TTF_OpenFontRW(SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size())), 1, 18);
    if (!font) {
        throw std::runtime_error(std::string("open the stored font: ") + SDL_GetError());
    }
    return std::unique_ptr<TTF_Font, FontCloser>(font);
}

// Copies BytesPerPixel bytes from row y, column x into a zeroed 32-bit value so that SDL_GetRGB
// can decode it in the surface's own format.
Uint32 Pixel(SDL_Surface* surface, int x, int y)
{
    const auto* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
    Uint32 value = 0;
    SDL_memcpy(&value, row + x * surface->format->BytesPerPixel, surface->format->BytesPerPixel);
    return value;
}

} // namespace

SurfacePtr ExpectedFrame(const SDL_PixelFormat& format, int barWidth, const char* text, Backdrop backdrop)
{
    // The frame uses the caller's format so that colour mapping and text blending go through the
    // same conversion as the window's surface.
    SurfacePtr frame(SDL_CreateRGBSurfaceWithFormat(0, Width, Height, format.BitsPerPixel, format.format));
    SDL_FillRect(frame.get(), nullptr, SDL_MapRGB(frame->format, 14, 95, 182));
    if (backdrop == Backdrop::Picture) {
        const auto bytes = assets::Picture();
        SurfacePtr picture(IMG_Load_RW(SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size())), 1));
        if (!picture) {
            throw std::runtime_error(std::string("decode the stored picture: ") + SDL_GetError());
        }
        SDL_BlitSurface(picture.get(), nullptr, frame.get(), nullptr);
    }
    // The bar starts at x 0 on row 247 and fills the whole strip height; a width of zero or less
    // draws nothing.
    if (barWidth > 0) {
        SDL_Rect bar{0, PictureHeight, barWidth, StripHeight};
        SDL_FillRect(frame.get(), &bar, SDL_MapRGB(frame->format, 5, 34, 90));
    }
    if (text) {
        auto font = OpenFont();
        SurfacePtr rendered(TTF_RenderUTF8_Blended(font.get(), text, SDL_Color{255, 255, 255, 0}));
        // Example: text 100 wide and 20 tall lands at x (400-100)/2 = 150 and y 247+(23-20)/2 =
        // 248. Text wider than 400 gets a negative x, and the blit clips it on both sides.
        SDL_Rect at{(Width - rendered->w) / 2, PictureHeight + (StripHeight - rendered->h) / 2, 0, 0};
        SDL_BlitSurface(rendered.get(), nullptr, frame.get(), &at);
    }
    return frame;
}

std::string FrameDifference(SDL_Surface* expected, SDL_Surface* actual)
{
    // The size mismatch is reported on its own because the pixel loop below indexes both surfaces
    // with the same coordinates.
    if (expected->w != actual->w || expected->h != actual->h) {
        std::ostringstream out;
        out << "size " << actual->w << "x" << actual->h << ", expected " << expected->w << "x" << expected->h;
        return out.str();
    }
    int differing = 0;
    std::ostringstream first;
    for (int y = 0; y < expected->h; ++y) {
        for (int x = 0; x < expected->w; ++x) {
            Uint8 er = 0, eg = 0, eb = 0, ar = 0, ag = 0, ab = 0;
            SDL_GetRGB(Pixel(expected, x, y), expected->format, &er, &eg, &eb);
            SDL_GetRGB(Pixel(actual, x, y), actual->format, &ar, &ag, &ab);
            // Only RGB is compared, so alpha and layout differences between formats do not count;
            // every mismatch is counted, but only the first one is described.
            if (er != ar || eg != ag || eb != ab) {
                if (differing++ == 0) {
                    first << "first at (" << x << "," << y << "): (" << int(ar) << "," << int(ag) << ","
                          << int(ab) << "), expected (" << int(er) << "," << int(eg) << "," << int(eb) << ")";
                }
            }
        }
    }
    if (differing == 0) {
        return {};
    }
    return std::to_string(differing) + " pixels differ, " + first.str();
}

bool RunUntilClosed(launcher::LauncherWindow& window, std::optional<std::chrono::milliseconds> closeAfter)
{
    // done tells the watchdog that RunLoop has returned; watchdogFired records that the quit event
    // came from the watchdog rather than from Close.
    std::atomic<bool> done = false;
    std::atomic<bool> watchdogFired = false;
    std::thread closer;
    if (closeAfter) {
        closer = std::thread([&window, closeAfter] {
            std::this_thread::sleep_for(*closeAfter);
            window.Close();
        });
    } else {
        // With no delay, Close runs before RunLoop starts, so the loop has to end on a close
        // request made before it began.
        window.Close();
    }
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) {
            watchdogFired = true;
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            // An SDL_QUIT pushed after 10 seconds ends a loop that is stuck, so the test fails
            // instead of hanging.
            SDL_PushEvent(&quit);
        }
    });
    const bool returned = window.RunLoop();
    // done is set only after RunLoop returns, and both threads are joined before the locals they
    // capture by reference go out of scope.
    done = true;
    watchdog.join();
    if (closer.joinable()) {
        closer.join();
    }
    return !returned && !watchdogFired;
}

int TextWidth(const char* text)
{
    auto font = OpenFont();
    int width = 0;
    int height = 0;
    TTF_SizeUTF8(font.get(), text, &width, &height);
    return width;
}

} // namespace launcher_test
