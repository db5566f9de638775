/*
 * Renames a file and retries while the failure looks like another process holding the file. The
 * first attempt runs at once, and any other error is thrown straight away. Transient errors are
 * retried with pauses that double up to a cap, until the patience deadline passes. Each attempt
 * goes through the stored `attempt` function, and SystemRename is the one that calls the file
 * system.
 */
#include "update/Renamer.hpp"

#include "base/Log.hpp"
#include "base/LongPath.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long long Milliseconds(Clock::duration duration)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

} // namespace

bool IsTransientRenameError(const boost::system::error_code& error)
{
#if defined(_WIN32)
    // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION.
    constexpr int AccessDenied = 5, SharingViolation = 32, LockViolation = 33;
    // Windows reports these conditions as system-category codes; every platform also checks the
    // portable busy conditions.
    if (error.category() == boost::system::system_category()) {
        return error.value() == AccessDenied || error.value() == SharingViolation ||
               error.value() == LockViolation;
    }
#endif
    return error == boost::system::errc::device_or_resource_busy ||
           error == boost::system::errc::text_file_busy;
}

boost::system::error_code Renamer::SystemRename(const fs::path& from, const fs::path& to)
{
    boost::system::error_code error;
    fs::rename(base::PathToOpen(from), base::PathToOpen(to), error);
    return error;
}

Renamer::Renamer(Attempt attempt, Patience patience) : attempt(std::move(attempt)), patience(patience) {}

void Renamer::Rename(const fs::path& from, const fs::path& to) const
{
    auto error = attempt(from, to);
    if (!error) {
        return;
    }
    // Only holding-type errors are worth waiting for; anything else fails at once.
    if (!IsTransientRenameError(error)) {
        throw fs::filesystem_error("rename", from, to, error);
    }
    base::LogWarn("rename %s to %s: %s; trying again for up to %lld ms", from.string().c_str(),
                  to.string().c_str(), error.message().c_str(),
                  static_cast<long long>(patience.allowed.count()));
    const auto started = Clock::now();
    const auto deadline = started + patience.allowed;
    auto pause = patience.firstPause;
    int attempts = 1;
    while (Clock::now() < deadline) {
        // The sleep never runs past the deadline, so the last attempt falls close to it.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        // With a first pause of 50 ms, the pauses run 50, 100, 200 and so on until they reach
        // longestPause.
        pause = std::min(pause * 2, patience.longestPause);
        ++attempts;
        error = attempt(from, to);
        if (!error) {
            base::LogInfo("rename %s to %s went through at attempt %d after %lld ms", from.string().c_str(),
                          to.string().c_str(), attempts, Milliseconds(Clock::now() - started));
            return;
        }
        if (!IsTransientRenameError(error)) {
            // A non-transient error ends the loop early, and that error is the one thrown below.
            break;
        }
    }
    base::LogError("rename %s to %s: %s; giving up after %d attempts in %lld ms", from.string().c_str(),
                   to.string().c_str(), error.message().c_str(), attempts,
                   Milliseconds(Clock::now() - started));
    // When the deadline expires, the last transient error is thrown.
    throw fs::filesystem_error("rename", from, to, error);
}
