// The file group descriptor: the byte block that lists copied files between
// peers, in the layout of FILEGROUPDESCRIPTORW (4-byte count, then 592-byte
// records), and the rules for the names inside it.
//
// The offering side encodes its local list (local_file.hpp); the pasting side
// parses the block a peer sent. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace clipboard {

inline constexpr size_t kDescriptorRecordSize = 592;
inline constexpr size_t kDescriptorNameBytes = 520;
// 260 code units in the record, one of them the terminating NUL.
inline constexpr size_t kMaxNameCodeUnits = 259;
inline constexpr uint32_t kWrittenFlags = 0x406C;
// 100 ns units between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// A point in time to 1 ns; the descriptor keeps it to 100 ns.
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// One parsed record of a peer's list.
struct FileDescription {
  std::string path;  // relative, '/'-separated, checked
  FileTime modified;
  uint64_t size = 0;
  int32_t conn_id = 0;
  uint32_t list_hash = 0;  // FNV-1a of the whole block
  uint16_t perm = 0;
  bool is_dir = false;
};

// One entry of a local list about to be encoded.
struct DescriptorEntry {
  std::string name;  // relative, '/'-separated
  uint32_t attributes = 0;
  uint16_t mode = 0;
  FileTime modified;
  uint64_t size = 0;
};

inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrNormal = 0x80;

uint32_t fnv1a32(std::span<const uint8_t> bytes);

// A name that reaches or comes from a peer: relative, normalised ('/'
// separators, no empty or "." component, no drive letter) and accepted by
// base::fs::validate_file_name.
kmr_common::Status check_relative_file_name(std::string_view name);

kmr_common::Result<std::vector<FileDescription>> parse_file_group_descriptor(std::span<const uint8_t> block,
                                                                             int32_t conn_id);

struct EncodedDescriptor {
  kmr_common::Bytes block;
  uint32_t hash = 0;
};
// `list_id` fills block bytes 8..23 of a non-empty list, so that two builds of
// the same files have different hashes.
kmr_common::Result<EncodedDescriptor> encode_file_group_descriptor(const std::vector<DescriptorEntry>& entries,
                                                                   const std::array<uint8_t, 16>& list_id);

}  // namespace clipboard
