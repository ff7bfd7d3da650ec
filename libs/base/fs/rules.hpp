// Pure rules of file transfer: the block size, which names are worth
// compressing, the 32-bit resume offset, the content of a received block, and
// the checks every peer-given name passes before the file system is touched.
//
// Stateless; any thread. The path checks query the file system (lstat) but
// never change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace base::fs {

// No sender puts more into one block, so a receiver never accepts more.
inline constexpr size_t kFileBlockSize = 131072;

// False for gz xz 7z zip bz2 jpg png rar tgz in any case; a name without "."
// has no extension and is worth a try.
bool file_name_compressible(std::string_view name);

// offset_blk carries 32 bits: a partial copy that does not fit restarts at 0
// rather than resuming from a wrapped position.
uint32_t resume_offset_blk(uint64_t transferred_size);

// The file bytes of a received block. A compressed block that does not
// decompress, or would give more than one block, fails: it must never turn
// into a short or oversized file.
kmr_common::Result<kmr_common::Bytes> block_data(const kmr::FileTransferBlock& block);

// Names from the peer: no NUL, no ".." piece, not absolute. '\' and ':' are
// ordinary characters on this platform.
kmr_common::Status validate_file_name(std::string_view name);
// A list of one entry may carry the empty name (a single file); otherwise
// every name must be non-empty and valid.
kmr_common::Status validate_file_names(const std::vector<kmr::FileEntry>& entries);
// The new name of a rename: not empty, a valid name, and one entry of the
// same folder (no separator, not ".").
kmr_common::Status check_new_name(std::string_view new_name);
// No component of `name` below `base` may be a symbolic link (absent ones
// pass: they may be created later). The base itself is not examined.
kmr_common::Status check_path_component(const std::filesystem::path& base, std::string_view name);
kmr_common::Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view name);
// The target of a download of `name` into `destination`: the destination,
// the path below it and both side files must be free of symbolic links.
kmr_common::Result<std::filesystem::path> resolve_download_path(const std::filesystem::path& destination,
                                                                std::string_view name);
// The remote path of a download, before its write job is made.
kmr_common::Status check_download_file_name(std::string_view name, bool peer_is_windows);
// A browsing listing from the peer.
kmr_common::Status check_remote_dir_listing(const std::vector<kmr::FileEntry>& entries, bool peer_is_windows);

// Side files of a download target.
std::filesystem::path staging_path(const std::filesystem::path& target);  // + ".download"
std::filesystem::path digest_path(const std::filesystem::path& target);   // + ".digest"

}  // namespace base::fs
