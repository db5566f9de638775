/*
 * Encodes and decodes release statements and compares their file lists. The signed part is four
 * magic bytes, a u16 format, u64 number, signing time and end of validity, the 32-byte key, a u32
 * file count, then per file a u32 name length, the name, a u64 size, a 32-byte digest and a
 * one-byte flag, all little-endian. The 64-byte signature follows the signed part. Encoding sorts
 * files and rejects duplicates, and decoding demands strictly increasing names and no trailing
 * bytes. Both rules together give each statement exactly one byte form. Differences walks two
 * sorted lists in step to describe where they part.
 */
#include "release/ReleaseStatement.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "update/FileEntry.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace release {

namespace {

constexpr std::array<std::uint8_t, 4> StatementMagic{'A', 'U', 'S', 'R'};

// Grows the vector first, then writes the value little-endian into its last sizeof(T) bytes.
template <typename T>
void Append(std::vector<std::uint8_t>& out, T value)
{
    out.resize(out.size() + sizeof(T));
    network::protocol::StoreLittleEndian(std::span(out).last(sizeof(T)), value);
}

// Reads the statement's fields in order; every read checks what remains.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : rest(bytes) {}

    // Throws a StatementError naming the field when fewer than count bytes remain, so reads never
    // run past the end.
    std::span<const std::uint8_t> Take(std::size_t count, const char* field)
    {
        if (rest.size() < count) {
            throw StatementError(std::string("ends inside ") + field);
        }
        const auto taken = rest.first(count);
        rest = rest.subspan(count);
        return taken;
    }

    template <typename T>
    T Number(const char* field)
    {
        // Bounds-checked through Take; the byte order comes from LoadLittleEndian.
        return network::protocol::LoadLittleEndian<T>(Take(sizeof(T), field));
    }

    std::size_t Remaining() const { return rest.size(); }

private:
    std::span<const std::uint8_t> rest;
};

// Smallest encoding of one file, one with an empty name: length 4 + size 8 + digest 32 + flag 1 =
// 45 bytes.
constexpr std::size_t FileFixedSize = 4 + 8 + DigestSize + 1;

ReleaseFile ReadFile(Reader& reader)
{
    ReleaseFile file;
    const auto nameLength = reader.Number<std::uint32_t>("a file name");
    const auto name = reader.Take(nameLength, "a file name");
    file.name.assign(name.begin(), name.end());
    file.size = reader.Number<std::uint64_t>("a file size");
    const auto digest = reader.Take(DigestSize, "a digest");
    file.digest.assign(digest.begin(), digest.end());
    const auto required = reader.Number<std::uint8_t>("a required flag");
    // Only 0 and 1 are accepted, so each flag value has a single byte form.
    if (required > 1) {
        throw StatementError("a required flag other than 0 or 1");
    }
    file.required = required == 1;
    return file;
}

// Strict less-than over unsigned bytes. "Z" (0x5A) sorts before "a" (0x61), and a byte such as
// 0xC3 sorts after 'z' even where char is signed.
bool NameBefore(const ReleaseFile& a, const ReleaseFile& b)
{
    // Byte order, whatever the sign of char.
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

} // namespace

StatementError::StatementError(const std::string& reason) : std::runtime_error("release statement: " + reason)
{
}

std::vector<ReleaseFile> CanonicalFiles(const std::vector<FileEntry>& entries)
{
    std::vector<ReleaseFile> files;
    files.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        files.push_back(ReleaseFile{entry.name, entry.size, entry.digest, entry.required});
    }
    // Stable, so entries with equal names keep their input order. They are not removed here;
    // EncodeSignedPart rejects them.
    std::stable_sort(files.begin(), files.end(), NameBefore);
    return files;
}

std::vector<std::uint8_t> EncodeSignedPart(const ReleaseStatement& statement)
{
    // Sorts a copy, so the caller's order does not change the signed bytes.
    std::vector<ReleaseFile> files = statement.files;
    std::stable_sort(files.begin(), files.end(), NameBefore);
    std::vector<std::uint8_t> out(StatementMagic.begin(), StatementMagic.end());
    Append(out, StatementFormat);
    Append(out, statement.number);
    Append(out, statement.signedAt);
    Append(out, statement.validUntil);
    out.insert(out.end(), statement.key.begin(), statement.key.end());
    // Checked before the cast so a huge list cannot be written with a truncated count.
    if (files.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw StatementError("more files than a 32-bit count");
    }
    Append(out, static_cast<std::uint32_t>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ReleaseFile& file = files[i];
        if (file.digest.size() != DigestSize) {
            throw StatementError(file.name + ": no SHA-256 digest (the file could not be read)");
        }
        // After sorting, equal names sit side by side. A pair where the earlier name is not
        // strictly before the later one therefore means a duplicate.
        if (i > 0 && !NameBefore(files[i - 1], file)) {
            throw StatementError(file.name + ": listed twice");
        }
        Append(out, static_cast<std::uint32_t>(file.name.size()));
        out.insert(out.end(), file.name.begin(), file.name.end());
        Append(out, file.size);
        out.insert(out.end(), file.digest.begin(), file.digest.end());
        Append(out, static_cast<std::uint8_t>(file.required ? 1 : 0));
    }
    return out;
}

std::vector<std::uint8_t> EncodeStatement(std::span<const std::uint8_t> signedPart,
                                          const Signature& signature)
{
    // Plain concatenation. DecodeStatement splits it again by taking the last 64 bytes as the
    // signature.
    std::vector<std::uint8_t> out(signedPart.begin(), signedPart.end());
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

SignedStatement DecodeStatement(std::span<const std::uint8_t> bytes)
{
    SignedStatement result;
    // Anything shorter than 64 bytes cannot hold a signature. Everything before the last 64 bytes
    // is parsed as the signed part.
    if (bytes.size() < sizeof(Signature)) {
        throw StatementError("too short for a signature");
    }
    const auto signedPart = bytes.first(bytes.size() - sizeof(Signature));
    Reader reader(signedPart);
    const auto magic = reader.Take(StatementMagic.size(), "the magic");
    if (!std::equal(magic.begin(), magic.end(), StatementMagic.begin())) {
        throw StatementError("no statement magic");
    }
    const auto format = reader.Number<std::uint16_t>("the format version");
    if (format != StatementFormat) {
        throw StatementError("format version " + std::to_string(format) + " is not read by this build");
    }
    ReleaseStatement& statement = result.statement;
    statement.number = reader.Number<std::uint64_t>("the release number");
    statement.signedAt = reader.Number<std::uint64_t>("the signing time");
    statement.validUntil = reader.Number<std::uint64_t>("the end of validity");
    const auto key = reader.Take(statement.key.size(), "the key");
    std::copy(key.begin(), key.end(), statement.key.begin());
    const auto count = reader.Number<std::uint32_t>("the file count");
    // A hostile count allocates no more than the bytes could hold.
    statement.files.reserve(std::min<std::size_t>(count, reader.Remaining() / FileFixedSize));
    for (std::uint32_t i = 0; i < count; ++i) {
        statement.files.push_back(ReadFile(reader));
        const auto& files = statement.files;
        // One strict comparison rejects both unsorted and repeated names, for example "b" after
        // "b" or "a" after "b".
        if (i > 0 && !NameBefore(files[i - 1], files[i])) {
            throw StatementError("names out of order or twice at " + files[i].name);
        }
    }
    // Trailing bytes are refused, so the signed part is fully accounted for by the fields.
    if (reader.Remaining() != 0) {
        throw StatementError("bytes after the last file");
    }
    // Keeps exactly the bytes that were parsed, since these are what Verify checks the signature
    // over.
    result.signedBytes.assign(signedPart.begin(), signedPart.end());
    const auto signature = bytes.last(sizeof(Signature));
    std::copy(signature.begin(), signature.end(), result.signature.begin());
    return result;
}

std::vector<std::string> Differences(const std::vector<ReleaseFile>& signedFiles,
                                     const std::vector<ReleaseFile>& listed, std::size_t limit)
{
    std::vector<std::string> found;
    auto a = signedFiles.begin();
    auto b = listed.begin();
    // A merge walk over two name-sorted lists that stops once limit texts are found. With signed
    // {a, c} and listed {b, c}, it reports "a: signed but not listed", then "b: listed but not
    // signed", then compares the two c entries.
    while ((a != signedFiles.end() || b != listed.end()) && found.size() < limit) {
        if (b == listed.end() || (a != signedFiles.end() && NameBefore(*a, *b))) {
            found.push_back(a->name + ": signed but not listed");
            ++a;
        } else if (a == signedFiles.end() || NameBefore(*b, *a)) {
            found.push_back(b->name + ": listed but not signed");
            ++b;
        } else {
            // Matching names give at most one text, checked in order: size, then digest, then the
            // required flag.
            if (a->size != b->size) {
                found.push_back(a->name + ": size " + std::to_string(b->size) + ", signed " +
                                std::to_string(a->size));
            } else if (a->digest != b->digest) {
                found.push_back(a->name + ": SHA-256 differs from the signed one");
            } else if (a->required != b->required) {
                found.push_back(a->name + ": required flag differs from the signed one");
            }
            ++a;
            ++b;
        }
    }
    return found;
}

std::optional<std::string> FirstDifference(const std::vector<ReleaseFile>& signedFiles,
                                           const std::vector<ReleaseFile>& listed)
{
    // Limit 1 makes the walk stop at the first difference instead of comparing the whole list.
    auto found = Differences(signedFiles, listed, 1);
    if (found.empty()) {
        return std::nullopt;
    }
    return std::move(found.front());
}

} // namespace release
