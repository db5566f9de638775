/*
 * Runs the launcher's SDL window: a picture above a strip that holds a progress bar and a centred
 * status line. Everything is drawn by a software renderer onto the window's own surface.
 * SetStatus, SetProgress and Close only store values under the mutex or post a quit event. RunLoop
 * redraws from those values on every pass. The status text is rendered again only after it has
 * changed.
 */
#include "launcher/LauncherWindow.hpp"

#include "assets/Assets.hpp"

#include <SDL_image.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace launcher {

namespace {

constexpr int FontPoints = 18;
constexpr Uint32 EventWaitMilliseconds = 30;

void SetDrawColour(SDL_Renderer* renderer, const SDL_Color& colour)
{
    SDL_SetRenderDrawColor(renderer, colour.r, colour.g, colour.b, colour.a);
}

// The bar's width in pixels for a progress fraction: rounded half away from
// zero, clipped to the window; 0 for anything that is not a finite number.
int BarWidth(double progress)
{
    // A fraction of 0.5 fills half the width; 1.2 is clipped to the full width, and NaN or a
    // negative value gives 0.
    const double width = progress * LauncherWindow::Width;
    if (!std::isfinite(width) || width <= 0.0) {
        return 0;
    }
    if (width >= LauncherWindow::Width) {
        return LauncherWindow::Width;
    }
    return static_cast<int>(std::lround(width));
}

} // namespace

WindowAssets WindowAssets::Stored()
{
    return {assets::Picture(), assets::Font()};
}

LauncherWindow::LauncherWindow(WindowAssets assets)
{
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) != 0) {
        throw std::runtime_error(std::string("SDL initialization failed: '") + SDL_GetError() + "'.");
    }
    TTF_Init();
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");

    window.reset(SDL_CreateWindow(Title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, Width, Height,
                                  SDL_WINDOW_SHOWN));
    if (!window) {
        const std::string reason = SDL_GetError();
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not create a window: %s", reason.c_str());
        throw std::runtime_error("SDL_CreateWindow failed: " + reason);
    }

    // With an accelerated framebuffer the X11 driver would recreate the window.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    windowSurface = SDL_GetWindowSurface(window.get());
    if (windowSurface) {
        // The renderer draws into the window's own surface, the same one the picture and the text
        // are blitted to, so SDL_UpdateWindowSurface shows all three.
        renderer.reset(SDL_CreateSoftwareRenderer(windowSurface));
    }
    if (!renderer) {
        const std::string reason = SDL_GetError();
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not create a valid rendering context: %s",
                     reason.c_str());
        throw std::runtime_error("SDL_CreateRenderer failed: " + reason);
    }
    SetDrawColour(renderer.get(), backgroundColour);
    SDL_ShowCursor(SDL_ENABLE);

    fontStream.reset(SDL_RWFromConstMem(assets.font.data(), static_cast<int>(assets.font.size())));
    if (fontStream) {
        // With freesrc 0 the stream stays open for the font to read from as it renders, so the
        // stream is kept beside the font and closed after it.
        font.reset(TTF_OpenFontRW(fontStream.get(), 0, FontPoints));
    }
    // A missing font or picture is logged but does not stop the window, which then runs without
    // status text or without a background.
    if (!font) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not load the status font: %s", SDL_GetError());
        fontStream.reset();
    }

    if (SDL_RWops* pictureStream =
            SDL_RWFromConstMem(assets.picture.data(), static_cast<int>(assets.picture.size()))) {
        background.reset(IMG_Load_RW(pictureStream, 1));
    }
    if (!background) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not load the picture: %s", SDL_GetError());
    }
}

LauncherWindow::~LauncherWindow()
{
    // The picture, the text and the renderer go before the window that owns their target surface,
    // and the font goes before the stream it reads.
    background.reset();
    textSurface.reset();
    renderer.reset();
    window.reset();
    font.reset();
    fontStream.reset();
}

void LauncherWindow::SetStatus(const char* text)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Status: %s", text);
    std::lock_guard lock(mutex);
    statusText = text;
    // Marks the text for one new render at the next frame; several calls before that frame still
    // cost a single render.
    textDirty = true;
}

void LauncherWindow::SetProgress(float percent)
{
    std::lock_guard lock(mutex);
    progress = static_cast<double>(percent) / 100.0;
}

void LauncherWindow::Close()
{
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    // Posting the event is how a close from the worker thread reaches RunLoop on the window's
    // thread.
    if (SDL_PushEvent(&quit) < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not post the quit event: %s", SDL_GetError());
    }
}

bool LauncherWindow::RunLoop()
{
    for (;;) {
        SetDrawColour(renderer.get(), backgroundColour);
        SDL_RenderClear(renderer.get());
        if (background) {
            SDL_Rect at{0, 0, background->w, background->h};
            SDL_BlitSurface(background.get(), nullptr, windowSurface, &at);
        }
        DrawBar();
        DrawStatus();
        SDL_UpdateWindowSurface(window.get());

        SDL_Event event;
        // Waits at most 30 ms, so changes to progress or status show within about one such wait;
        // any event other than quit just starts the next frame.
        if (SDL_WaitEventTimeout(&event, EventWaitMilliseconds) == 1 && event.type == SDL_QUIT) {
            return false;
        }
    }
}

void LauncherWindow::DrawBar()
{
    double fraction = 0.0;
    {
        std::lock_guard lock(mutex);
        fraction = progress;
    }
    const int width = BarWidth(fraction);
    if (width <= 0) {
        return;
    }
    SetDrawColour(renderer.get(), barColour);
    // The bar fills the strip below the picture from the left; the status is drawn after it, on
    // top.
    const SDL_Rect bar{0, PictureHeight, width, StripHeight};
    SDL_RenderFillRect(renderer.get(), &bar);
}

void LauncherWindow::DrawStatus()
{
    std::lock_guard lock(mutex);
    if (statusText.empty()) {
        statusText = " ";
    }
    if (textDirty) {
        textDirty = false;
        textSurface.reset();
        if (font) {
            ++textRenders;
            textSurface.reset(TTF_RenderUTF8_Blended(font.get(), statusText.c_str(), textColour));
            if (!textSurface) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not render the status text: %s",
                             SDL_GetError());
            }
        }
    }
    if (textSurface) {
        // Centred on the strip: a text 100 pixels wide is placed (Width - 100) / 2 from the left.
        SDL_Rect at{(Width - textSurface->w) / 2, PictureHeight + (StripHeight - textSurface->h) / 2,
                    textSurface->w, textSurface->h};
        SDL_BlitSurface(textSurface.get(), nullptr, windowSurface, &at);
    }
}

std::uint64_t LauncherWindow::TextRenders() const
{
    std::lock_guard lock(mutex);
    return textRenders;
}

} // namespace launcher
