// File watching service of the platform layer: a watch of a folder and every
// folder below it, including folders made while it runs.
//
// The Linux backend uses inotify with one watch per folder (links are not
// followed) and reports regular files created in or moved into any of them.
// Lifecycle: watching from creation until the returned object is destroyed;
// events arrive on the watch's own thread, which the destructor stops and
// joins, so the callback must not destroy its own watch.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "clipboard/system.hpp"
#include "kmr_common/base/result.hpp"

namespace platform {

kmr_common::Result<std::unique_ptr<clipboard::DirectoryWatch>> watch_directory_tree(
    const std::filesystem::path& root, std::function<void(const clipboard::DirEvent&)> on_event);

}  // namespace platform
