// Arbitrary bytes as the deployment manifest. The parse must end in a
// manifest or an option error, never crash, hang or throw.
#include "update/Manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parsed = filelist::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* manifest = std::get_if<filelist::Manifest>(&parsed)) {
        for (const std::string& name : manifest->optional) {
            (void)name.size();
        }
    }
    return 0;
}
