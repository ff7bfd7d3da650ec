// FileRemoveLog: the removals a file-transfer peer asked for, batched for the
// connection manager's transfer log. A removed directory swallows the earlier
// removals that lie directly in it, and the batch is released one quiet
// second after the last removal, one "remove" entry per record.
//
// One per connection, used on the connection's task only. Time comes from the
// connection's clock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/clock.hpp"

namespace marivolte::server::connection {

using SteadyTime = std::chrono::steady_clock::time_point;

// True exactly when `child` has a parent path equal to `parent`, compared
// component by component (repeated or trailing separators do not count).
// Textual only: no link is resolved, the file system is not read.
bool is_direct_child(std::string_view parent, std::string_view child);

class FileRemoveLog {
 public:
  FileRemoveLog(int32_t conn_id, SteadyTime created) : conn_id_(conn_id), last_change_(created) {}
  void on_remove_file(kmr::FileRemoveFile f, SteadyTime now);
  void on_remove_dir(kmr::FileRemoveDir d, SteadyTime now);
  // Nothing until a whole second passed since the last change; then the
  // files, then the directories, each a FileTransferLog "remove".
  std::vector<ipc::Data> on_timer(SteadyTime now);

 private:
  int32_t conn_id_;
  SteadyTime last_change_;
  std::vector<kmr::FileRemoveFile> files_;
  std::vector<kmr::FileRemoveDir> dirs_;
};

}  // namespace marivolte::server::connection
