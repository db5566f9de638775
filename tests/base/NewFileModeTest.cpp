#include "base/NewFileMode.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The umask is read without being changed: a file created on another thread
// meanwhile gets the mode it would have got anyway.
TEST(ProcessUmask, ReadsTheMaskAndLeavesItAsItWas)
{
    const mode_t before = ::umask(022);
    for (const mode_t mask : {022, 077, 027, 0, 0777}) {
        ::umask(mask);
        EXPECT_EQ(base::ProcessUmask(), mask);
        EXPECT_EQ(::umask(mask), mask);
    }
    ::umask(before);
}

} // namespace
