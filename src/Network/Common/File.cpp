/*
 * Writes a downloaded file's target in one of two ways: as a plain ofstream opened by path, or,
 * for a target below a root, through a base::ConfinedFile handle that is created once and later
 * reopened only by the identity recorded at creation. Each public method takes writeMutex and then
 * works through the Locked helpers, so concurrent jobs of one file write one at a time. Write
 * opens the target when needed, stores bytes at an offset, feeds the WrittenDigest a read-back
 * function for that kind of target, and may close it. The first failure is kept in `failure` and
 * is thrown again by every later check.
 */
#include "Network/Common/File.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace network::common {

File::File(std::uint16_t index, std::string path, std::uint64_t size, Hashing hashing, Existing existing)
    : path(std::move(path)), size(size), index(index), existing(existing), hashing(hashing)
{
}

// With root "/data" and relative "a/b.bin", path is "/data/a/b.bin", rootLength is 5 and
// relativeStart is 13 - 7 = 6, so RootText and RelativeText cut the two parts back out of path.
File::File(std::uint16_t index, const std::string& root, const std::string& relative, std::uint64_t size,
           Hashing hashing, Existing existing)
    : File(index, (boost::filesystem::path(root) / relative).string(), size, hashing, existing)
{
    // Appending leaves the root as it was and ends with the name as given.
    if (this->path.size() < relative.size() ||
        this->path.compare(this->path.size() - relative.size(), relative.size(), relative) != 0) {
        throw std::logic_error("File: " + this->path + " does not end with " + relative);
    }
    // numeric_cast throws rather than storing a length that does not fit the 32-bit fields.
    rootLength = boost::numeric_cast<std::uint32_t>(root.size());
    relativeStart = boost::numeric_cast<std::uint32_t>(this->path.size() - relative.size());
    belowRoot = true;
}

std::uint64_t File::Size(Client&) const
{
    return size;
}

std::ofstream& File::Stream()
{
    std::lock_guard lock(writeMutex);
    if (IsBelowRoot()) {
        throw std::logic_error(path + " is written only through File::Write");
    }
    if (hashing == Hashing::WhileWriting) {
        // Bytes written through the stream bypass Written, so the digest state is handed to Lose
        // first.
        DigestLocked().Lose();
    }
    return OpenLocked();
}

std::ofstream& File::OpenLocked()
{
    if (stream) {
        return *stream;
    }
    // Folders are made only before the first creation; a reopen expects them to be there.
    if (!created) {
        const auto parent = boost::filesystem::path(path).parent_path();
        if (!parent.empty()) {
            boost::filesystem::create_directories(parent);
        }
    }
    // Reopened as it is: the parts already written stay.
    constexpr auto reopen = std::ios::binary | std::ios::in | std::ios::out;
    std::unique_ptr<std::ofstream> opened;
    // The in|out mode neither truncates nor creates. A target already created is always reopened
    // this way, so its written parts survive. On a first open without Keep, or with Keep but no
    // file to reopen, the truncating open below creates the target. Once created, a failed reopen
    // is never retried with trunc.
    if (created || existing == Existing::Keep) {
        opened = std::make_unique<std::ofstream>(path, reopen);
    }
    if (!created && (!opened || !opened->is_open())) {
        opened = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::out | std::ios::trunc);
    }
    // Both a failed creation and a failed reopen report "Could not create file".
    if (!opened->is_open()) {
        throw std::ios_base::failure("Could not create file: " + path);
    }
    created = true;
    stream = std::move(opened);
    return *stream;
}

void File::Write(std::uint64_t offset, std::streambuf& data, AfterWrite after)
{
    // The whole streambuf is read into one string, then written through the span overload.
    const std::string bytes{std::istreambuf_iterator<char>(&data), std::istreambuf_iterator<char>()};
    Write(offset, std::span<const char>(bytes.data(), bytes.size()), after);
}

base::ConfinedFile& File::OpenConfinedLocked()
{
    if (confined) {
        return *confined;
    }
    try {
        // Reopen is given the identity recorded at creation, so a file swapped in under the name
        // is not written.
        if (created) {
            confined = base::ConfinedFile::Reopen(RootText(), RelativeText(), identity);
        } else {
            confined = KeptOrCreated();
            identity = confined->Identity();
            created = true;
        }
    } catch (const base::ConfinedFileError& error) {
        // created is still false when the first creation failed, so the message names the step
        // that threw.
        const std::string step = created ? "reopen " : "Could not create file: ";
        FailLocked(step + path + (error.Detail().empty() ? "" : ", " + error.Detail()), error.code());
    }
    return *confined;
}

base::ConfinedFile File::KeptOrCreated() const
{
    if (existing == Existing::Keep) {
        try {
            auto kept = base::ConfinedFile::OpenExisting(RootText(), RelativeText());
            // A second name could be a file outside the root: Create removes
            // this name and starts afresh.
            if (kept.Links() == 1) {
                return kept;
            }
        } catch (const base::ConfinedFileError&) {
            // Nothing to keep (or a link in its place, which Create removes).
        }
    }
    return base::ConfinedFile::Create(RootText(), RelativeText());
}

void File::WriteConfinedLocked(std::uint64_t offset, std::span<const char> data)
{
    auto& target = OpenConfinedLocked();
    try {
        target.WriteAt(offset, data);
    } catch (const std::system_error& error) {
        FailLocked("write " + path, error.code());
    }
}

void File::Write(std::uint64_t offset, std::span<const char> data, AfterWrite after)
{
    std::lock_guard lock(writeMutex);
    // An earlier failure is thrown before any byte is written; stream may be null here.
    CheckStreamLocked("write", stream.get());
    WrittenDigest::ReadBackFunction readBack;
    std::ifstream input;
    if (IsBelowRoot()) {
        WriteConfinedLocked(offset, data);
        readBack = [this](std::uint64_t at, std::span<char> into) { return confined->ReadAt(at, into); };
    } else {
        auto& target = OpenLocked();
        // errno is cleared so that a failing stream operation below leaves its own reason for
        // CheckStreamLocked.
        errno = 0;
        target.seekp(static_cast<std::streamoff>(offset));
        target.write(data.data(), static_cast<std::streamsize>(data.size()));
        target.flush();
        CheckStreamLocked("write", &target);
        // The read-back stream is opened only if the digest reads bytes back, and it asks for no
        // buffering. It is local to this call, so readBack is used only within Write.
        readBack = [this, &input](std::uint64_t at, std::span<char> into) {
            if (!input.is_open()) {
                input.open(path, std::ios::binary);
                input.rdbuf()->pubsetbuf(nullptr, 0);
            }
            return input.seekg(static_cast<std::streamoff>(at)) &&
                   input.read(into.data(), static_cast<std::streamsize>(into.size()));
        };
    }
    if (hashing == Hashing::WhileWriting) {
        auto& written = DigestLocked();
        written.Written(readBack, offset, data);
        // The hashing state goes as soon as the last byte is in.
        if (written.Hashed() == size) {
            written.Final(size);
        }
    }
    if (after == AfterWrite::Close) {
        CloseLocked();
    }
}

void File::Close()
{
    std::lock_guard lock(writeMutex);
    CloseLocked();
}

void File::CutTo(std::uint64_t bytes)
{
    std::lock_guard lock(writeMutex);
    // The stream is opened, creating the target if needed, and closed again, so the resize by path
    // sees every flushed byte.
    if (!IsBelowRoot()) {
        OpenLocked();
        CloseLocked();
        if (boost::filesystem::file_size(path) != bytes) {
            boost::filesystem::resize_file(path, bytes);
        }
        return;
    }
    auto& target = OpenConfinedLocked();
    try {
        if (target.Size() != bytes) {
            target.Resize(bytes);
        }
    } catch (const std::system_error& error) {
        FailLocked("resize " + path, error.code());
    }
    CloseLocked();
}

bool File::IsOpen()
{
    std::lock_guard lock(writeMutex);
    return stream != nullptr || confined;
}

void File::CloseLocked()
{
    if (confined) {
        // The handle goes however closing ends; a failure is remembered.
        auto closing = std::move(*confined);
        confined.reset();
        try {
            closing.Close();
        } catch (const std::system_error& error) {
            // The handle is already gone when FailLocked throws, so IsOpen reports false
            // afterwards.
            FailLocked("close " + path, error.code());
        }
        return;
    }
    if (!stream) {
        return;
    }
    // The stream goes however closing ends; a failure is remembered.
    const auto closing = std::move(stream);
    errno = 0;
    closing->flush();
    CheckStreamLocked("write", closing.get());
    closing->close();
    CheckStreamLocked("close", closing.get());
}

std::optional<std::vector<std::uint8_t>> File::Digest()
{
    std::lock_guard lock(writeMutex);
    // No digest while the target is open, after any failure, or with hashing off.
    if (hashing == Hashing::Off || stream || confined || FailedLocked()) {
        return std::nullopt;
    }
    if (IsBelowRoot() && !IsStillTheTargetLocked()) {
        return std::vector<std::uint8_t>{};
    }
    return DigestLocked().Final(size);
}

WrittenDigest& File::DigestLocked()
{
    if (!digest) {
        digest = std::make_unique<WrittenDigest>();
    }
    return *digest;
}

// Only the launcher's user can write the target (see base::ConfinedFile), yet
// the digest vouches for a file, so the file is checked to be that one still.
bool File::IsStillTheTargetLocked()
{
    // A target never created cannot be checked, so Digest returns an empty vector.
    if (!created) {
        return false;
    }
    try {
        const auto target = base::ConfinedFile::Reopen(RootText(), RelativeText(), identity);
        return target.Size() == size;
    } catch (const std::system_error&) {
        return false;
    }
}

void File::FailLocked(const std::string& text, std::error_code error)
{
    // Only the first text and code are kept, but each call throws with its own text.
    if (!FailedLocked()) {
        failure = std::make_unique<Failure>(Failure{error, text});
    }
    throw std::ios_base::failure(text, error);
}

void File::CheckStream(const char* step)
{
    std::lock_guard lock(writeMutex);
    CheckStreamLocked(step, stream.get());
}

void File::CheckStreamLocked(const char* step, const std::ofstream* target)
{
    if (!FailedLocked() && (target == nullptr || !target->fail())) {
        return;
    }
    // errno still holds the reason of the call that failed; a stream that
    // failed without a system call gets the generic I/O error.
    const int reason = errno != 0 ? errno : EIO;
    // Only the code is filled in here: a text kept by FailLocked stays and is reused for later
    // messages.
    if (!failure) {
        failure = std::make_unique<Failure>();
    }
    if (!failure->code) {
        failure->code = std::error_code(reason, std::generic_category());
    }
    throw std::ios_base::failure(failure->text.empty() ? std::string(step) + " " + path : failure->text,
                                 failure->code);
}

} // namespace network::common
