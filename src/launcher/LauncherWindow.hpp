#pragma once

#include "launcher/IReportOnProgress.hpp"

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace launcher {

// The bytes the window decodes its picture and font from.
struct WindowAssets
{
    std::span<const unsigned char> picture;
    // The font data, followed by three zero bytes.
    std::span<const unsigned char> font;

    // The picture and font stored in the program.
    static WindowAssets Stored();
};

// The launcher's only window: a 400x270 picture with a progress bar and a
// status line below it. The worker reports through IReportOnProgress from any
// thread; construction, RunLoop and destruction belong to the main thread.
class LauncherWindow final : public IReportOnProgress
{
public:
    static constexpr int Width = 400;
    static constexpr int Height = 270;
    static constexpr int PictureHeight = 247;
    static constexpr int StripHeight = Height - PictureHeight;
    static constexpr const char* Title = "Game Launcher";

    // Initialises SDL and SDL_ttf and opens the window. Throws std::runtime_error
    // when SDL, the window or its renderer cannot be set up. A picture or font
    // that does not load is logged and left out; the window works without it.
    explicit LauncherWindow(WindowAssets assets = WindowAssets::Stored());
    ~LauncherWindow();
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    void SetStatus(const char* text) override;
    void SetProgress(float percent) override;
    void Close() override;

    // Draws and waits for events until a quit event arrives; then returns false.
    bool RunLoop();

    SDL_Window* Window() const { return window.get(); }
    // How often the status text has been rendered: only after it changed.
    std::uint64_t TextRenders() const;

private:
    struct SurfaceDeleter
    {
        void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
    };
    struct WindowDeleter
    {
        void operator()(SDL_Window* handle) const { SDL_DestroyWindow(handle); }
    };
    struct RendererDeleter
    {
        void operator()(SDL_Renderer* handle) const { SDL_DestroyRenderer(handle); }
    };
    struct StreamDeleter
    {
        void operator()(SDL_RWops* stream) const { SDL_RWclose(stream); }
    };
    struct FontDeleter
    {
        void operator()(TTF_Font* handle) const { TTF_CloseFont(handle); }
    };
    using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

    void DrawBar();
    void DrawStatus();

    mutable std::mutex mutex;
    std::string statusText;
    SurfacePtr background;
    SurfacePtr textSurface;
    SDL_Surface* windowSurface = nullptr;
    std::unique_ptr<SDL_Window, WindowDeleter> window;
    std::unique_ptr<SDL_Renderer, RendererDeleter> renderer;
    SDL_Color backgroundColour{14, 95, 182, 0};
    SDL_Color barColour{5, 34, 90, 0};
    SDL_Color textColour{255, 255, 255, 0};
    // The font reads its glyphs from this stream for as long as it is open.
    std::unique_ptr<SDL_RWops, StreamDeleter> fontStream;
    std::unique_ptr<TTF_Font, FontDeleter> font;
    double progress = 0.0;
    bool textDirty = true;
    std::uint64_t textRenders = 0;
};

} // namespace launcher
