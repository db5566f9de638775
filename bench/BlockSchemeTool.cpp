// Compares two ways of finding a changed file's unchanged bytes, on the files
// of a tree that a listed set changes: fixed blocks of 4 KiB found at any
// offset with a rolling weak checksum (what the launcher does), and
// content-defined chunks cut by a gear hash (FastCDC-style, 4 KiB on average).
// For each workload it prints the bytes a launcher would move (missing data
// plus the digest list) and the CPU time to make the digests and to match.
// With "sizes" it prints, by file size, what a delta costs against the whole
// file, for the size below which files are downloaded whole.
//   bench_block_scheme TREE LIST      (LIST: relative names, one a line)
//   bench_block_scheme sizes
// The older version of each file is made in memory: 4 KiB overwritten in its
// middle (the whole file when smaller), or 4 KiB taken out of its middle, so
// that the tree's file is the older one with 4 KiB inserted.
#include "Network/Common/BlockMatch.hpp"
#include "base/BlockChecksum.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using network::common::BlockMatcher;
using network::protocol::BlockDigest;

constexpr std::uint32_t BlockSize = 4096;
constexpr std::size_t ChangeSize = 4096;
// What one block's or chunk's entry in a digest list takes on the wire: the
// launcher's weak and strong checksums; a chunk's length and strong checksum.
constexpr std::uint64_t EntrySize = 16;
// The launcher's own rule: files up to this size move whole.
constexpr std::uint64_t WholeUpTo = 16 * 1024;

enum class Workload
{
    Overwrite,
    Insert
};

double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Bytes ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A fixed sequence, so that every run changes the same bytes.
std::uint64_t SplitMix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

Bytes RandomBytes(std::size_t size, std::uint64_t seed)
{
    Bytes out(size);
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(SplitMix(seed) >> 56);
    }
    return out;
}

// The older version of `current` under the workload.
Bytes OlderOf(const Bytes& current, Workload workload, std::uint64_t seed)
{
    Bytes older = current;
    if (workload == Workload::Overwrite) {
        const std::size_t length = std::min(current.size(), ChangeSize);
        const Bytes noise = RandomBytes(length, seed);
        std::copy(noise.begin(), noise.end(),
                  older.begin() + static_cast<std::ptrdiff_t>((current.size() - length) / 2));
    } else {
        const std::size_t length = std::min(current.size(), ChangeSize);
        const auto from = older.begin() + static_cast<std::ptrdiff_t>((current.size() - length) / 2);
        older.erase(from, from + static_cast<std::ptrdiff_t>(length));
    }
    return older;
}

// --- content-defined chunks ---------------------------------------------------

std::array<std::uint64_t, 256> MakeGear()
{
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 20261213;
    for (auto& entry : gear) {
        entry = SplitMix(state);
    }
    return gear;
}

const std::array<std::uint64_t, 256> Gear = MakeGear();

// Cut points with normalised chunking: a harder mask before the average size,
// an easier one after, between a minimum and a maximum.
constexpr std::size_t ChunkMin = 1024;
constexpr std::size_t ChunkAverage = 4096;
constexpr std::size_t ChunkMax = 16384;
// The top bits of the gear hash, which depend on the last 64 bytes: 14 of
// them before the average size, 10 after.
constexpr std::uint64_t MaskHard = 0xFFFC000000000000u;
constexpr std::uint64_t MaskEasy = 0xFFC0000000000000u;

std::size_t NextCut(std::span<const std::uint8_t> bytes)
{
    const std::size_t size = bytes.size();
    if (size <= ChunkMin) {
        return size;
    }
    const std::size_t last = std::min(size, ChunkMax);
    const std::size_t middle = std::min(last, ChunkAverage);
    std::uint64_t hash = 0;
    std::size_t i = ChunkMin;
    for (; i < middle; ++i) {
        hash = (hash << 1) + Gear[bytes[i]];
        if ((hash & MaskHard) == 0) {
            return i + 1;
        }
    }
    for (; i < last; ++i) {
        hash = (hash << 1) + Gear[bytes[i]];
        if ((hash & MaskEasy) == 0) {
            return i + 1;
        }
    }
    return last;
}

struct Chunk
{
    std::array<std::uint8_t, base::StrongChecksumSize> strong{};
    std::uint32_t length = 0;

    auto operator<=>(const Chunk&) const = default;
};

std::vector<Chunk> ChunksOf(const Bytes& bytes)
{
    std::vector<Chunk> chunks;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        const std::size_t cut = NextCut(rest);
        chunks.push_back({base::StrongChecksum(rest.first(cut)), static_cast<std::uint32_t>(cut)});
        rest = rest.subspan(cut);
    }
    return chunks;
}

// --- what each scheme moves ----------------------------------------------------

struct Cost
{
    std::uint64_t data = 0;
    std::uint64_t digests = 0;
    double serverSeconds = 0;
    double launcherSeconds = 0;

    void Add(const Cost& other)
    {
        data += other.data;
        digests += other.digests;
        serverSeconds += other.serverSeconds;
        launcherSeconds += other.launcherSeconds;
    }
};

std::vector<BlockDigest> BlockDigestsOf(const Bytes& bytes)
{
    std::vector<BlockDigest> digests;
    for (std::size_t at = 0; at < bytes.size(); at += BlockSize) {
        const auto block = std::span<const std::uint8_t>(bytes).subspan(
            at, std::min<std::size_t>(BlockSize, bytes.size() - at));
        digests.push_back({base::WeakChecksum(block), base::StrongChecksum(block)});
    }
    return digests;
}

Cost FixedBlocks(const Bytes& current, const std::string& olderPath)
{
    Cost cost;
    double start = CpuSeconds();
    auto digests = BlockDigestsOf(current);
    cost.serverSeconds = CpuSeconds() - start;
    cost.digests = digests.size() * EntrySize;
    start = CpuSeconds();
    BlockMatcher matcher(current.size(), BlockSize, std::move(digests));
    matcher.Scan(0, olderPath);
    const auto missing = matcher.Missing(UINT64_MAX);
    cost.launcherSeconds = CpuSeconds() - start;
    for (const auto& range : missing) {
        cost.data += range.length;
    }
    return cost;
}

Cost ContentChunks(const Bytes& current, const Bytes& older)
{
    Cost cost;
    double start = CpuSeconds();
    const auto wanted = ChunksOf(current);
    cost.serverSeconds = CpuSeconds() - start;
    cost.digests = wanted.size() * EntrySize;
    start = CpuSeconds();
    const auto held = ChunksOf(older);
    const std::set<Chunk> heldSet(held.begin(), held.end());
    for (const auto& chunk : wanted) {
        if (heldSet.count(chunk) == 0) {
            cost.data += chunk.length;
        }
    }
    cost.launcherSeconds = CpuSeconds() - start;
    return cost;
}

Cost WholeFile(const Bytes& current)
{
    Cost cost;
    cost.data = current.size();
    return cost;
}

std::string TemporaryPath()
{
    return "/dev/shm/bench-block-scheme." + std::to_string(getpid());
}

std::string Megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

void PrintRow(const char* workload, const char* scheme, const Cost& cost, std::uint64_t changed)
{
    const std::uint64_t total = cost.data + cost.digests;
    std::printf("| %s | %s | %s | %s | %s | %.2f | %.1f ms | %.1f ms |\n", workload, scheme,
                Megabytes(cost.data).c_str(), Megabytes(cost.digests).c_str(), Megabytes(total).c_str(),
                changed ? static_cast<double>(total) / static_cast<double>(changed) : 0.0,
                cost.serverSeconds * 1e3, cost.launcherSeconds * 1e3);
}

std::vector<std::string> NamesIn(const std::string& listPath)
{
    std::ifstream in(listPath);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

// What one changed file costs under each way of moving it.
struct FileCosts
{
    std::uint64_t size = 0;
    Cost fixed;
    Cost chunks;
};

std::vector<FileCosts> CostsOf(const std::string& tree, const std::vector<std::string>& names,
                               Workload workload)
{
    const std::string olderPath = TemporaryPath();
    std::vector<FileCosts> costs;
    std::uint64_t seed = 99;
    for (const auto& name : names) {
        const Bytes current = ReadWhole(tree + "/" + name);
        const Bytes older = OlderOf(current, workload, ++seed);
        FileCosts file{current.size(), WholeFile(current), WholeFile(current)};
        if (!current.empty()) {
            WriteWhole(olderPath, older);
            file.fixed = FixedBlocks(current, olderPath);
            file.chunks = ContentChunks(current, older);
        }
        costs.push_back(file);
    }
    unlink(olderPath.c_str());
    return costs;
}

void CompareOnTree(const std::string& tree, const std::string& listPath)
{
    const auto names = NamesIn(listPath);
    std::printf("| workload | scheme | data moved | digest list | total | total / changed | CPU to make "
                "digests | CPU to match |\n|---|---|---|---|---|---|---|---|\n");
    std::string thresholds;
    for (const Workload workload : {Workload::Overwrite, Workload::Insert}) {
        const auto costs = CostsOf(tree, names, workload);
        const char* label = workload == Workload::Overwrite ? "4 KiB overwritten" : "4 KiB inserted";
        Cost fixed, chunks, whole;
        std::uint64_t changed = 0;
        for (const auto& file : costs) {
            changed += std::min<std::uint64_t>(file.size, ChangeSize);
            const Cost asWhole{file.size, 0, 0, 0};
            whole.Add(asWhole);
            fixed.Add(file.size <= WholeUpTo ? asWhole : file.fixed);
            chunks.Add(file.size <= WholeUpTo ? asWhole : file.chunks);
        }
        PrintRow(label, "fixed 4 KiB blocks, rolling weak checksum", fixed, changed);
        PrintRow(label, "content-defined chunks (gear hash, 1-4-16 KiB)", chunks, changed);
        PrintRow(label, "whole files", whole, changed);
        std::printf("| %s | changed bytes, %zu files | %s | | | | | |\n", label, names.size(),
                    Megabytes(changed).c_str());
        // The same files with fixed blocks, by the size up to which files move whole.
        for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{8192},
                                          WholeUpTo, std::uint64_t{32768}, std::uint64_t{65536}}) {
            std::uint64_t total = 0;
            std::size_t deltas = 0;
            for (const auto& file : costs) {
                const bool whole = file.size <= limit || file.size == 0;
                total += whole ? file.size : file.fixed.data + file.fixed.digests;
                deltas += whole ? 0 : 1;
            }
            char row[160];
            std::snprintf(row, sizeof row, "| %s | %llu | %s | %zu |\n", label,
                          static_cast<unsigned long long>(limit), Megabytes(total).c_str(), deltas);
            thresholds += row;
        }
    }
    std::printf("\nThe same files with fixed blocks, by the size up to which a file moves whole (each delta "
                "takes one more request and reply):\n\n| workload | whole up to (bytes) | moved | files by "
                "delta |\n|---|---|---|---|\n%s",
                thresholds.c_str());
}

// What a delta of one changed file of each size costs against moving it
// whole: the data and the digest list; a delta also takes one more request
// and reply before its data.
void CompareBySize()
{
    const std::string olderPath = TemporaryPath();
    std::printf(
        "| file size | whole file | delta, 4 KiB overwritten (data + digests) | delta, 4 KiB inserted "
        "(data + digests) | CPU of a delta (make + match) |\n|---|---|---|---|---|\n");
    for (const std::uint64_t size :
         {4096u, 8192u, 12288u, 16384u, 24576u, 32768u, 65536u, 262144u, 1048576u, 4194304u, 16777216u}) {
        const Bytes current = RandomBytes(size, size);
        std::string cells;
        double seconds = 0;
        for (const Workload workload : {Workload::Overwrite, Workload::Insert}) {
            WriteWhole(olderPath, OlderOf(current, workload, size + 1));
            const Cost cost = FixedBlocks(current, olderPath);
            seconds += cost.serverSeconds + cost.launcherSeconds;
            char cell[96];
            std::snprintf(cell, sizeof cell, " %llu + %llu = %llu |",
                          static_cast<unsigned long long>(cost.data),
                          static_cast<unsigned long long>(cost.digests),
                          static_cast<unsigned long long>(cost.data + cost.digests));
            cells += cell;
        }
        std::printf("| %llu | %llu |%s %.2f ms |\n", static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(size), cells.c_str(), seconds * 1e3 / 2);
    }
    unlink(olderPath.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 2 && std::string(argv[1]) == "sizes") {
            CompareBySize();
            return 0;
        }
        if (argc != 3) {
            std::fprintf(stderr, "usage: %s TREE LIST | %s sizes\n", argv[0], argv[0]);
            return 2;
        }
        CompareOnTree(argv[1], argv[2]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_block_scheme: %s\n", error.what());
        return 1;
    }
}
