#pragma once

namespace aus::server {

// Whether taking a snapshot may rewrite the deployment's caches (Update.db
// and the block digests).
enum class CacheUpdate
{
    Write,
    Leave,
};

} // namespace aus::server
