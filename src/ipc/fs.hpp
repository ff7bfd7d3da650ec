// FS: the file-system requests a server connection hands to the connection
// manager, payload of the Data variant FS.
//
// Paths and names travel exactly as the peer gave them; the reader passes
// `path`, `new_name` and the `files` names through unchanged, and the
// connection manager's file layer checks them (separators, "..") before it acts.
// The bytes of a WriteBlock never pass through JSON on the link: see
// IpcConnection (connection.hpp). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/codec.hpp"
#include "kmr_common/base/bytes.hpp"

namespace marivolte::ipc {

// The `data` of WriteBlock: a byte array, or a string whose UTF-8 bytes are the block.
struct BlockDataCodec {
  static void write(JsonWriter& w, const kmr_common::Bytes& v) { Codec<kmr_common::Bytes>::write(w, v); }
  static DecodeStatus read(ValueSource& s, kmr_common::Bytes& v);
};

namespace fs {

struct ReadEmptyDirs {
  IPC_STRUCT_ALTERNATIVE(ReadEmptyDirs, "ReadEmptyDirs", kRecord);
  std::string dir;
  bool include_hidden = false;
  static constexpr auto fields() {
    return std::tuple{Field{"dir", &ReadEmptyDirs::dir}, Field{"include_hidden", &ReadEmptyDirs::include_hidden}};
  }
};

struct ReadDir {
  IPC_STRUCT_ALTERNATIVE(ReadDir, "ReadDir", kRecord);
  std::string dir;
  bool include_hidden = false;
  static constexpr auto fields() {
    return std::tuple{Field{"dir", &ReadDir::dir}, Field{"include_hidden", &ReadDir::include_hidden}};
  }
};

struct RemoveDir {
  IPC_STRUCT_ALTERNATIVE(RemoveDir, "RemoveDir", kRecord);
  std::string path;
  int32_t id = 0;
  bool recursive = false;
  static constexpr auto fields() {
    return std::tuple{Field{"path", &RemoveDir::path}, Field{"id", &RemoveDir::id},
                      Field{"recursive", &RemoveDir::recursive}};
  }
};

struct RemoveFile {
  IPC_STRUCT_ALTERNATIVE(RemoveFile, "RemoveFile", kRecord);
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"path", &RemoveFile::path}, Field{"id", &RemoveFile::id},
                      Field{"file_num", &RemoveFile::file_num}};
  }
};

struct CreateDir {
  IPC_STRUCT_ALTERNATIVE(CreateDir, "CreateDir", kRecord);
  std::string path;
  int32_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"path", &CreateDir::path}, Field{"id", &CreateDir::id}}; }
};

struct NewWrite {
  IPC_STRUCT_ALTERNATIVE(NewWrite, "NewWrite", kRecord);
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  std::vector<std::pair<std::string, uint64_t>> files;  // name as the peer listed it, modification time
  bool overwrite_detection = false;
  uint64_t total_size = 0;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"path", &NewWrite::path},
                      Field{"id", &NewWrite::id},
                      Field{"file_num", &NewWrite::file_num},
                      Field{"files", &NewWrite::files},
                      Field{"overwrite_detection", &NewWrite::overwrite_detection},
                      Field{"total_size", &NewWrite::total_size},
                      Field{"conn_id", &NewWrite::conn_id}};
  }
};

struct CancelWrite {
  IPC_STRUCT_ALTERNATIVE(CancelWrite, "CancelWrite", kRecord);
  int32_t id = 0;
  static constexpr auto fields() { return std::tuple{Field{"id", &CancelWrite::id}}; }
};

struct WriteBlock {
  IPC_STRUCT_ALTERNATIVE(WriteBlock, "WriteBlock", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  kmr_common::Bytes data;  // on the link: empty in the JSON, carried by the next frame
  bool compressed = false;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &WriteBlock::id}, Field{"file_num", &WriteBlock::file_num},
                      Field<WriteBlock, kmr_common::Bytes, BlockDataCodec>{"data", &WriteBlock::data},
                      Field{"compressed", &WriteBlock::compressed}};
  }
};

struct WriteDone {
  IPC_STRUCT_ALTERNATIVE(WriteDone, "WriteDone", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &WriteDone::id}, Field{"file_num", &WriteDone::file_num}};
  }
};

struct WriteError {
  IPC_STRUCT_ALTERNATIVE(WriteError, "WriteError", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &WriteError::id}, Field{"file_num", &WriteError::file_num},
                      Field{"err", &WriteError::err}};
  }
};

struct WriteOffset {
  IPC_STRUCT_ALTERNATIVE(WriteOffset, "WriteOffset", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  uint32_t offset_blk = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &WriteOffset::id}, Field{"file_num", &WriteOffset::file_num},
                      Field{"offset_blk", &WriteOffset::offset_blk}};
  }
};

struct CheckDigest {
  IPC_STRUCT_ALTERNATIVE(CheckDigest, "CheckDigest", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t file_size = 0;
  uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &CheckDigest::id},
                      Field{"file_num", &CheckDigest::file_num},
                      Field{"file_size", &CheckDigest::file_size},
                      Field{"last_modified", &CheckDigest::last_modified},
                      Field{"is_upload", &CheckDigest::is_upload},
                      Field{"is_resume", &CheckDigest::is_resume}};
  }
};

// The encoded FileTransferSendConfirmRequest of the peer protocol.
using SendConfirm = Newtype<"SendConfirm", kmr_common::Bytes>;

struct Rename {
  IPC_STRUCT_ALTERNATIVE(Rename, "Rename", kRecord);
  int32_t id = 0;
  std::string path;
  std::string new_name;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Rename::id}, Field{"path", &Rename::path}, Field{"new_name", &Rename::new_name}};
  }
};

struct ReadFile {
  IPC_STRUCT_ALTERNATIVE(ReadFile, "ReadFile", kRecord);
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool overwrite_detection = false;
  static constexpr auto fields() {
    return std::tuple{Field{"path", &ReadFile::path},
                      Field{"id", &ReadFile::id},
                      Field{"file_num", &ReadFile::file_num},
                      Field{"include_hidden", &ReadFile::include_hidden},
                      Field{"conn_id", &ReadFile::conn_id},
                      Field{"overwrite_detection", &ReadFile::overwrite_detection}};
  }
};

struct CancelRead {
  IPC_STRUCT_ALTERNATIVE(CancelRead, "CancelRead", kRecord);
  int32_t id = 0;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &CancelRead::id}, Field{"conn_id", &CancelRead::conn_id}};
  }
};

struct SendConfirmForRead {
  IPC_STRUCT_ALTERNATIVE(SendConfirmForRead, "SendConfirmForRead", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  bool skip = false;
  uint32_t offset_blk = 0;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &SendConfirmForRead::id}, Field{"file_num", &SendConfirmForRead::file_num},
                      Field{"skip", &SendConfirmForRead::skip}, Field{"offset_blk", &SendConfirmForRead::offset_blk},
                      Field{"conn_id", &SendConfirmForRead::conn_id}};
  }
};

struct ReadAllFiles {
  IPC_STRUCT_ALTERNATIVE(ReadAllFiles, "ReadAllFiles", kRecord);
  std::string path;
  int32_t id = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"path", &ReadAllFiles::path}, Field{"id", &ReadAllFiles::id},
                      Field{"include_hidden", &ReadAllFiles::include_hidden},
                      Field{"conn_id", &ReadAllFiles::conn_id}};
  }
};

}  // namespace fs

using FS = std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir, fs::NewWrite,
                        fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError, fs::WriteOffset,
                        fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead,
                        fs::SendConfirmForRead, fs::ReadAllFiles>;

template <>
struct Codec<FS> {
  static void write(JsonWriter& w, const FS& v);
  static DecodeStatus read(ValueSource& s, FS& v);
};

}  // namespace marivolte::ipc
