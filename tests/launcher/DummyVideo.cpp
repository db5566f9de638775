// Every window in this test program is drawn by SDL's dummy video driver, set
// here rather than by the runner so that a direct run behaves the same.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DummyVideo : public testing::Environment
{
public:
    void SetUp() override { setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

const testing::Environment* const dummyVideo = testing::AddGlobalTestEnvironment(new DummyVideo);

} // namespace
