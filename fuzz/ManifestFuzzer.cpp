// Arbitrary bytes as the deployment manifest. ReadManifest must log or read,
// never crash or throw.
#include "update/FileList.hpp"

#include "base/Log.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace fs = boost::filesystem;

namespace {

void Discard(void*, base::LogCategory, base::LogLevel, const char*) {}

const fs::path& Root()
{
    static const fs::path root = [] {
        base::SetLogSink({&Discard, nullptr});
        fs::path dir = fs::temp_directory_path() / fs::unique_path("fuzz-manifest-%%%%-%%%%");
        fs::create_directories(dir);
        return dir;
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream manifest((Root() / "manifest").string(), std::ios::binary | std::ios::trunc);
        manifest.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    FileList list(Root().string());
    list.ReadManifest();
    for (const std::string& name : list.Optional()) {
        (void)name.size();
    }
    return 0;
}
