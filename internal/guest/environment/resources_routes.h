// The resource routes: GET /api/environment/resources shows the saved
// resource choice with the host's caps, the disk bounds, what the instance
// is configured with and the running environment's observation; POST saves
// a new choice, or (with no choice in the body) applies the saved one by
// restarting the environment and growing the guest's root partition when
// the disk grew. A container's resources belong to the server's deployment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/guest/environment/routes.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::environment {

// What vuvu.yaml of the instance folder gives: memory bytes (-1 when the
// file or the value cannot be read), processors, and disk bytes (the disk
// image's virtual size when the file names none).
struct InstanceResources {
  int64_t memory_bytes = -1;
  int64_t cpus = 0;
  int64_t disk_bytes = 0;
};
InstanceResources ConfiguredInstanceResources(const std::string& instance_dir);

// The guest script that grows the root partition and file system.
std::string_view DiskGrowScript();

// The recommended disk, 24 GiB.
inline constexpr int64_t kRecommendedDiskBytes = int64_t{24} << 30;

// GET and POST /api/environment/resources, as (pattern, handler).
std::vector<std::pair<std::string, web::HandlerFunc>> ResourceRoutes(
    const std::shared_ptr<const RoutesEnv>& env);

}  // namespace tolv::guest::environment
