#pragma once

#include <memory>
#include <string>

#include "feed/pipeline.h"
#include "service/config.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::store {
class SecretBox;
}  // namespace tf::store

namespace tf {

// The handlers' ports over the concrete objects: the feed pipeline over the
// database pool (cache rows and upstream rows, secrets opened with `box`,
// which may be null), the WHMCS API and the system clock; the upstream table
// over the pool (secrets sealed with `box`); the WHMCS API for the
// registration trial; `SELECT 1` through the pool for readiness. Another
// process's fetch of the same upstream is waited for at most as long as one
// upstream call may take. `access` and `public_url` go into the Config as
// they are.
std::shared_ptr<const Config> MakeConfig(
    std::shared_ptr<db::Pool> pool, std::shared_ptr<const store::SecretBox> box,
    const feed::PipelineOptions& options, service::AccessPolicy access = {},
    std::string public_url = "");

}  // namespace tf
