#include "clipboard/filetype.hpp"

#include <algorithm>
#include <cstring>

#include "base/fs/rules.hpp"
#include "clipboard/errors.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace clipboard {
namespace {

const kmr_common::log::Logger logger{"clipboard::platform::unix::filetype"};

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get_u64(const uint8_t* p) { return uint64_t{get_u32(p)} | uint64_t{get_u32(p + 4)} << 32; }
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

FileTime from_file_time(uint64_t ft) {
  if (ft < kUnixEpochFileTime) return {};
  const uint64_t d = ft - kUnixEpochFileTime;
  return {static_cast<int64_t>(d / 10'000'000), static_cast<uint32_t>(d % 10'000'000 * 100)};
}

uint64_t to_file_time(const FileTime& t) {
  const int64_t units = t.sec * 10'000'000 + t.nsec / 100;
  // Before 1601 cannot be written; such a file is as old as a file time goes.
  if (units < -static_cast<int64_t>(kUnixEpochFileTime)) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochFileTime) + units);
}

}  // namespace

uint32_t fnv1a32(std::span<const uint8_t> bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

kmr_common::Status check_relative_file_name(std::string_view name) {
  const auto not_normalized = [] { return invalid_request("clipboard file name is not a normalized relative path"); };
  if (name.size() >= 3 && name[1] == ':' && name[2] == '/' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return not_normalized();
  }
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == ".") return not_normalized();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (auto s = base::fs::validate_file_name(name); !s) return invalid_request(s.error());
  return {};
}

kmr_common::Result<std::vector<FileDescription>> parse_file_group_descriptor(std::span<const uint8_t> block,
                                                                             int32_t conn_id) {
  const uint32_t hash = fnv1a32(block);
  if (block.size() < 4) return invalid_request("file descriptor request with infficient length");
  const uint32_t count = get_u32(block.data());
  // Checked before anything is allocated: the count is the peer's word.
  if ((block.size() - 4) / kDescriptorRecordSize != count || (block.size() - 4) % kDescriptorRecordSize != 0) {
    return invalid_request("file descriptor request with invalid length");
  }
  std::vector<FileDescription> files;
  files.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = block.data() + 4 + size_t{i} * kDescriptorRecordSize;
    const uint32_t flags = get_u32(r);
    const uint32_t attributes = get_u32(r + 36);
    const uint32_t mode_field = get_u32(r + 52);
    const uint64_t write_time = get_u64(r + 56);
    const uint64_t size = uint64_t{get_u32(r + 64)} << 32 | get_u32(r + 68);
    const uint8_t* name_bytes = r + 72;
    size_t units = 0;
    while (units < kDescriptorNameBytes / 2 && (name_bytes[2 * units] | name_bytes[2 * units + 1]) != 0) ++units;
    if (units == kDescriptorNameBytes / 2) return invalid_request("clipboard file name is not null-terminated");
    std::string name;
    for (size_t k = 0; k < units; ++k) {
      const uint16_t u = static_cast<uint16_t>(name_bytes[2 * k] | name_bytes[2 * k + 1] << 8);
      char32_t c = u;
      if (u >= 0xD800 && u < 0xDC00) {
        const uint16_t low =
            k + 1 < units ? static_cast<uint16_t>(name_bytes[2 * k + 2] | name_bytes[2 * k + 3] << 8) : 0;
        if (low < 0xDC00 || low >= 0xE000) {
          KMR_LOG_ERROR(logger, "cannot convert file descriptor path: valid up to {}, error length 1", k);
          return conversion_failure();
        }
        c = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
        ++k;
      } else if (u >= 0xDC00 && u < 0xE000) {
        KMR_LOG_ERROR(logger, "cannot convert file descriptor path: valid up to {}, error length 1", k);
        return conversion_failure();
      }
      kmr_common::append_utf8(name, c);
    }
    if ((flags & 0x4) == 0) return invalid_request("file description must have valid attributes");
    const bool is_dir = (attributes & kAttrDirectory) != 0;
    uint16_t perm;
    if (flags & 0x8) {
      perm = static_cast<uint16_t>(mode_field);
    } else if (attributes == kAttrNormal || is_dir) {
      perm = 0755;
    } else if (attributes & kAttrReadOnly) {
      perm = 0444;
    } else if (attributes & kAttrHidden) {
      perm = 0400;
    } else {
      perm = 0644;
    }
    const FileTime modified = (flags & 0x20) ? from_file_time(write_time) : FileTime{};
    std::replace(name.begin(), name.end(), '\\', '/');
    KMR_TRY(check_relative_file_name(name));
    files.push_back(FileDescription{std::move(name), modified, size, conn_id, hash, perm, is_dir});
  }
  return files;
}

kmr_common::Result<EncodedDescriptor> encode_file_group_descriptor(const std::vector<DescriptorEntry>& entries,
                                                                   const std::array<uint8_t, 16>& list_id) {
  if (entries.size() > (size_t{UINT32_MAX} - 4) / kDescriptorRecordSize) {
    return invalid_request("too many files in one list");
  }
  std::vector<uint8_t> out(4 + kDescriptorRecordSize * entries.size(), 0);
  put_u32(out.data(), static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const DescriptorEntry& e = entries[i];
    uint8_t* r = out.data() + 4 + i * kDescriptorRecordSize;
    put_u32(r, kWrittenFlags);
    put_u32(r + 36, e.attributes);
    put_u32(r + 52, e.mode);
    put_u64(r + 56, to_file_time(e.modified));
    put_u32(r + 64, static_cast<uint32_t>(e.size >> 32));
    put_u32(r + 68, static_cast<uint32_t>(e.size));
    KMR_TRY(check_relative_file_name(e.name));
    if (!kmr_common::is_valid_utf8(e.name)) return conversion_failure();
    std::u16string units = kmr_common::utf16_of(e.name);
    if (units.size() > kMaxNameCodeUnits) {
      return invalid_request("clipboard file name exceeds " + std::to_string(kMaxNameCodeUnits) +
                             " UTF-16 code units");
    }
    for (size_t k = 0; k < units.size(); ++k) {
      if (units[k] == '/') units[k] = '\\';
      r[72 + 2 * k] = static_cast<uint8_t>(units[k]);
      r[72 + 2 * k + 1] = static_cast<uint8_t>(units[k] >> 8);
    }
  }
  if (!entries.empty()) std::memcpy(out.data() + 8, list_id.data(), list_id.size());
  EncodedDescriptor d;
  d.hash = fnv1a32(out);
  d.block = kmr_common::Bytes(std::move(out));
  return d;
}

}  // namespace clipboard
