// What the file clipboard needs of the machine: a clipboard that can hold a
// promise of files, and a recursive directory watch. The platform layer
// implements both (src/platform/pasteboard.hpp, src/platform/file_watch.hpp);
// tests use the fakes in tests/fakes/platform.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"

namespace clipboard {

class FilePromisePasteboard {
 public:
  virtual ~FilePromisePasteboard() = default;
  // Empties the clipboard and owns it with files that exist only once asked
  // for: a reader's request calls `provide` on the pasteboard's own thread,
  // and its text (a "file://" URL) is the answer.
  virtual kmr_common::Status offer_file_promise(std::function<kmr_common::Result<std::string>()> provide) = 0;
};

struct DirEvent {
  std::string path;
  bool regular_file = false;  // a regular file, not a folder, link or device
  bool created = false;       // created or moved in
};

// Watching until destroyed; events arrive on the watch's own thread.
class DirectoryWatch {
 public:
  virtual ~DirectoryWatch() = default;
};

using DirectoryWatchFactory = std::function<kmr_common::Result<std::unique_ptr<DirectoryWatch>>(
    const std::filesystem::path& root, std::function<void(const DirEvent&)> on_event)>;

}  // namespace clipboard
