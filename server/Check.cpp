#include "Check.hpp"

#include "NameEncoding.hpp"
#include "Snapshot.hpp"

#include <exception>
#include <string>

namespace aus::server {

int RunCheck(const Options& options, std::FILE* out)
{
    std::shared_ptr<const Snapshot> snapshot;
    try {
        const NameEncoding names(options.nameEncoding);
        snapshot = Snapshot::Take(options.deploymentDir, names, CacheUpdate::Leave);
    } catch (const std::exception& error) {
        std::fprintf(out, "%s: cannot be served: %s\n", options.deploymentDir.c_str(), error.what());
        return 1;
    }
    for (const std::string& line : snapshot->LeftOut()) {
        std::fprintf(out, "left out %s\n", line.c_str());
    }
    std::fprintf(out, "%s: %zu files, %llu bytes served, %zu left out\n", snapshot->Directory().c_str(),
                 snapshot->Entries().size(), static_cast<unsigned long long>(snapshot->TotalBytes()),
                 snapshot->LeftOut().size());
    return snapshot->LeftOut().empty() ? 0 : 1;
}

} // namespace aus::server
