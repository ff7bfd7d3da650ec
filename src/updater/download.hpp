// The update artifact brought into a local cache path so that nothing half
// written, swapped for a link, or unverified ever stands there: a cached file
// is reused only when its size and SHA-256 match, and a new download goes to
// an exclusive temporary file next to it that reaches the path by rename
// after both were confirmed. Links at the path are removed, never followed.
//
// Blocks its calling thread for the whole download (the update scheduler's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::updater {

// A server that sends no byte for this long fails the download.
inline constexpr uint64_t kArtifactStallTimeoutMs = 60000;

kmr_common::Status download_update_artifact(const std::string& url, const std::filesystem::path& cache_path,
                                            uint64_t size, std::string_view sha256,
                                            uint64_t stall_timeout_ms = kArtifactStallTimeoutMs);
// Nothing stands at the path afterwards; only a file or a link is removed.
kmr_common::Status clear_update_cache_path(const std::filesystem::path& path);
// Best effort: a failure other than a missing file is only warned about.
void remove_cached_update_file(const std::filesystem::path& path);
kmr_common::Status verify_artifact_hash(int fd, const std::filesystem::path& path, std::string_view sha256);

}  // namespace marivolte::updater
