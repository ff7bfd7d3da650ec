// Rules of the file-transfer records: block content, name safety, the file
// count limit, the digest and resume gates, the download decision and the
// recursive directory removal.
//
// Used by the transfer jobs (subsystem 19) on their own task; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/rules.hpp"
#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/compression.hpp"

namespace marivolte::protocol {

using base::fs::kFileBlockSize;
inline constexpr uint64_t kDefaultMaxFiles = 10000;
inline constexpr std::string_view kMaxFilesOption = "file-transfer-max-files";

using base::fs::file_name_compressible;

// The file bytes of a received block: base::fs::block_data.
using base::fs::block_data;

// The option "file-transfer-max-files": a whole number, 0 meaning 10000. A
// value that is not a number also gives 10000 (with a log line), so a typo
// never lifts the limit.
uint64_t max_files_limit(std::string_view option_value);
kmr_common::Status check_file_count(uint64_t count, uint64_t limit);

// The digest step: peers from 1.1.10, generic files only. Resume: from 1.4.2.
bool uses_digest_step(std::string_view peer_version, kmr::FileTransferSendRequest::FileType type);
bool peer_can_resume(std::string_view peer_version);

using base::fs::resume_offset_blk;

enum class StandingChoice { kNone, kSkip, kOverwrite };
// Upload, the reading side on the writer's digest: continue a partial copy
// when allowed, else the standing choice; nothing: ask the user.
std::optional<kmr::FileTransferSendConfirmRequest> upload_decision(const kmr::FileTransferDigest& writer,
                                                                   bool job_may_continue, StandingChoice choice);

// FileRemoveDir with recursive true: removes every link and subdirectory below
// `path` depth first, never a regular file, then `path`. Succeeds only when
// `path` is gone; a folder that still holds files is reported.
kmr_common::Status remove_dir_recursive(const std::filesystem::path& path);

// ---- Listings ----
// The controlling side reads entry names of a "Windows" peer with "/" for "\".
void normalize_entry_names(kmr::FileDirectory& dir, std::string_view peer_platform);

// ---- Answers of the directory operations and jobs ----
kmr::FileResponse file_error(int32_t id, std::string text, int32_t file_num);
// A failed read_dir or all_files: file_num -1.
kmr::FileResponse listing_error(int32_t id, std::string text);
// The answer to a listing: the folder, or its error (id 0, file_num -1).
kmr::FileResponse listing_answer(kmr_common::Result<kmr::FileDirectory> listed);
inline constexpr std::string_view kOneWayTip = "one-way-file-transfer-tip";
// With "one-way-file-transfer" "Y" the controlled side refuses send, create,
// remove_dir, remove_file and rename with the tip (file_num 0).
std::optional<kmr::FileResponse> one_way_refusal(const kmr::FileAction& action);

// A path from the peer with a NUL inside would be cut short at it by every
// system call and name another file: the whole action is refused (file_num 0).
inline constexpr std::string_view kNulInPath = "path contains a NUL character";
std::optional<kmr::FileResponse> nul_path_refusal(const kmr::FileAction& action);

}  // namespace marivolte::protocol
