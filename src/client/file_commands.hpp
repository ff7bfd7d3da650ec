// The UI's file commands: what the session queues for its loop's file jobs
// (as SessionCommand alternatives) and what the jobs act on; one set of
// records for both.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/message.hpp"

namespace marivolte::client {

using FileType = kmr::FileTransferSendRequest::FileType;

struct SendFiles {
  int32_t id = 0;
  FileType file_type = FileType::Generic;
  std::string path;  // the source: remote for a download, local for an upload
  std::string to;    // the destination
  int32_t file_num = 0;
  bool include_hidden = false;
  bool is_remote = false;  // true: download
};
// A saved job offered again: waits, unannounced, until ResumeJob.
struct AddJob : SendFiles {};
struct ResumeJob {
  int32_t id = 0;
  bool is_remote = false;
};
struct SetConfirmOverrideFile {
  int32_t id = 0;
  int32_t file_num = 0;
  bool need_override = false;
  bool remember = false;
  bool is_upload = false;
};
struct CancelJob {
  int32_t id = 0;
};
struct RemoveDirAll {
  int32_t id = 0;
  std::string path;
  bool is_remote = false;
  bool include_hidden = false;
};
struct SetNoConfirm {
  int32_t id = 0;
};
struct ConfirmDeleteFiles {
  int32_t id = 0;
  int32_t file_num = 0;
};
struct RemoveDir {
  int32_t id = 0;
  std::string path;
};
struct RemoveFile {
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool is_remote = false;
};
struct CreateDir {
  std::string path;
  int32_t id = 0;
  bool is_remote = false;
};
struct RenameFile {
  int32_t id = 0;
  std::string path;
  std::string new_name;
  bool is_remote = false;
};

using FileCommand = std::variant<SendFiles, AddJob, ResumeJob, SetConfirmOverrideFile, CancelJob, RemoveDirAll,
                                 SetNoConfirm, ConfirmDeleteFiles, RemoveDir, RemoveFile, CreateDir, RenameFile>;

}  // namespace marivolte::client
