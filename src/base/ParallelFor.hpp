#pragma once

#include <cstddef>
#include <functional>

namespace base {

// Calls `body` once for every index below `count`, on as many threads as there
// are cores (the calling thread among them), fewer when there are fewer
// indexes. Indexes are handed out in rising order as threads come free. Once a
// call throws, no further index is started; the first exception is rethrown
// after every thread has ended.
void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

} // namespace base
