/*
 * Runs the launcher in short slices and freezes it between them. RunUntil starts it through the
 * sandbox, stops it with SIGSTOP, waits until all its threads are still, and checks that it is
 * still running. Look then takes a Sample: elapsed time, the log, sizes of the regular files under
 * the root, the inode of Update.db, and its TCP socket count read from /proc. The trigger is asked
 * first and the timeout second; the launcher is killed while still stopped, or else resumed for
 * one Slice.
 */
#include "faults/SteppedLauncher.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <csignal>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;

// The state letter of one /proc stat line: after the last ')' of the name.
char StateOf(const std::string& stat)
{
    const auto close = stat.rfind(')');
    // The name in parentheses may itself hold ')', so the last one is searched; in "12 (a)b) T 1"
    // the letter two places after it is 'T'. A short or empty line gives '?'.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits (bounded) until every thread of the process has stopped or ended, so
// that what the watcher sees cannot change under it.
void AwaitStopped(pid_t pid)
{
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        bool allStill = true;
        boost::system::error_code error;
        for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
            const char state = StateOf(e2e::ReadFile((it->path() / "stat").string()));
            // Stopped, traced, zombie, dead and unreadable threads all count as still. After 5 s
            // the wait gives up and the look goes ahead anyway.
            if (state != 'T' && state != 't' && state != 'Z' && state != 'X' && state != '?') {
                allStill = false;
                break;
            }
        }
        if (allStill) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// The inodes of the TCP sockets listed in one /proc/net table.
std::set<std::string> TcpInodes(pid_t pid, const char* table)
{
    std::set<std::string> inodes;
    std::istringstream lines(e2e::ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    // Skips the header line of the table.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        for (int i = 0; i < 10 && fields >> field; ++i) {
        }
        // The loop leaves the tenth column, the inode, in field; a shorter line leaves its last
        // field.
        inodes.insert(field);
    }
    return inodes;
}

int CountTcpSockets(pid_t pid)
{
    auto inodes = TcpInodes(pid, "tcp");
    // The net tables list every socket of the namespace, so they are matched against this
    // process's descriptors below; UDP and Unix sockets match neither table.
    inodes.merge(TcpInodes(pid, "tcp6"));
    int sockets = 0;
    boost::system::error_code error;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        boost::system::error_code ignored;
        const std::string target = fs::read_symlink(it->path(), ignored).string();
        // A target such as "socket:[4711]" yields "4711" after dropping the 8-character prefix and
        // the closing bracket.
        if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9)) != 0) {
            ++sockets;
        }
    }
    return sockets;
}

} // namespace

SteppedLauncher::SteppedLauncher(e2e::Sandbox& sandbox) : sandbox(sandbox) {}

Sample SteppedLauncher::Look(pid_t pid, const fs::path& logPath, Clock::time_point started) const
{
    Sample sample;
    sample.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    sample.log = e2e::ReadFile(logPath.string());
    const fs::path& root = sandbox.Root();
    boost::system::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        boost::system::error_code statusError;
        const auto status = it->symlink_status(statusError);
        // symlink_status keeps links out: only real regular files are recorded.
        if (!statusError && fs::is_regular_file(status)) {
            sample.files[fs::relative(it->path(), root).generic_string()] =
                fs::file_size(it->path(), statusError);
        }
    }
    struct stat info = {};
    if (::stat((root / "Update.db").c_str(), &info) == 0) {
        sample.cacheInode = info.st_ino;
    }
    sample.tcpSockets = CountTcpSockets(pid);
    return sample;
}

SteppedRun SteppedLauncher::RunUntil(const Trigger& trigger, std::chrono::milliseconds timeout,
                                     const e2e::Sandbox::RunOptions& options)
{
    const auto started = Clock::now();
    auto launcher = sandbox.StartLauncher(options);
    e2e::Process& process = *launcher.process;
    const pid_t pid = process.Pid();
    SteppedRun run;
    for (;;) {
        process.Signal(SIGSTOP);
        AwaitStopped(pid);
        // A launcher that exited during its slice is reported as Ended and never sampled.
        if (!process.Running()) {
            run.outcome = Outcome::Ended;
            break;
        }
        const Sample sample = Look(pid, launcher.logPath, started);
        if (trigger(sample)) {
            // The kill lands while the process is still stopped, so it dies in exactly the state
            // the trigger saw.
            process.Signal(SIGKILL);
            run.outcome = Outcome::Killed;
            break;
        }
        if (Clock::now() - started > timeout) {
            process.Signal(SIGKILL);
            run.outcome = Outcome::TimedOut;
            break;
        }
        process.Signal(SIGCONT);
        std::this_thread::sleep_for(Slice);
    }
    // Waiting first lets the log read below hold everything the process wrote.
    process.Wait(std::chrono::seconds(10));
    run.log = e2e::ReadFile(launcher.logPath.string());
    return run;
}

} // namespace faults
