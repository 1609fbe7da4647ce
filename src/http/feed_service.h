#pragma once

#include <chrono>
#include <memory>

#include "feed/pipeline.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::store {
class SecretBox;
}  // namespace tf::store

namespace tf::http {

// The feed pipeline over the database pool (cache rows and upstream rows,
// secrets opened with `box`, which may be null), the WHMCS API and the
// system clock. Another process's fetch of the same upstream is waited for
// at most as long as one upstream call may take.
std::shared_ptr<feed::Pipeline> MakeFeedPipeline(
    std::shared_ptr<db::Pool> pool, std::shared_ptr<const store::SecretBox> box,
    const feed::PipelineOptions& options);

}  // namespace tf::http
