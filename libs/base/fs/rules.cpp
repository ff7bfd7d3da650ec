#include "base/fs/rules.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "kmr_common/compress/compress.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"

namespace base::fs {
namespace {

static const kmr_common::log::Logger logger{"base::fs"};

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
namespace stdfs = std::filesystem;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The parent and the last component of a path given as text, trailing '/'
// ignored; nothing for the root or the empty path.
struct Split {
  std::string parent;  // "" for a bare name (the current directory)
  std::string last;
};
std::optional<Split> split_last(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return Split{"", std::string(p)};
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return Split{std::string(parent), std::string(p.substr(slash + 1))};
}

}  // namespace

bool file_name_compressible(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kCompressed{"gz", "xz", "7z", "zip", "bz2",
                                                               "jpg", "png", "rar", "tgz"};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  return std::find(kCompressed.begin(), kCompressed.end(), ext) == kCompressed.end();
}

uint32_t resume_offset_blk(uint64_t transferred_size) {
  if (transferred_size > UINT32_MAX) {
    KMR_LOG_INFO(logger, "Partial copy of {} bytes does not fit the resume offset; restarting the file",
                 transferred_size);
    return 0;
  }
  return static_cast<uint32_t>(transferred_size);
}

Result<kmr_common::Bytes> block_data(const kmr::FileTransferBlock& block) {
  // No sender puts more than kFileBlockSize bytes in a block, so the decoder
  // stops there and a larger plain block is refused alike.
  const auto too_large = [] {
    return make_error("file block larger than " + std::to_string(kFileBlockSize) + " bytes");
  };
  if (!block.compressed) {
    if (block.data.size() > kFileBlockSize) return too_large();
    return block.data;
  }
  auto out = kmr_common::try_decompress(block.data.span(), kFileBlockSize);
  if (!out.ok() && out.error() == kmr_common::kDecompressedSizeExceeded) return too_large();
  if (!out.ok()) return make_error("Failed to decompress file block: " + out.error());
  return std::move(out).value();
}

Status validate_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return make_error("file name contains null bytes");
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return make_error("path traversal detected in file name");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!name.empty() && name.front() == '/') return make_error("absolute path detected in file name");
  return {};
}

Status check_new_name(std::string_view new_name) {
  if (new_name.empty()) return make_error("new file name cannot be empty");
  KMR_TRY(validate_file_name(new_name));
  // A name with a separator would move the entry into another folder.
  if (new_name.find('/') != std::string_view::npos || new_name == ".") {
    return make_error("invalid file name: " + std::string(new_name));
  }
  return {};
}

Status validate_file_names(const std::vector<kmr::FileEntry>& entries) {
  if (entries.size() == 1 && entries.front().name.empty()) return {};
  for (const kmr::FileEntry& e : entries) {
    if (e.name.empty()) return make_error("empty file name in multi-file transfer");
    KMR_TRY(validate_file_name(e.name));
  }
  return {};
}

Status check_path_component(const stdfs::path& base, std::string_view name) {
  if (name.empty()) return {};
  if (name.front() == '/') return make_error("invalid file name component");
  stdfs::path current = base;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return make_error("invalid file name component");
    if (!piece.empty() && piece != ".") {
      current /= std::string(piece);
      struct stat st {};
      if (::fstatat(AT_FDCWD, current.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return make_error("symlink path component is not allowed");
      } else if (errno != ENOENT) {
        return make_error("failed to validate path component '" + current.string() + "': " + std::strerror(errno));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

Result<stdfs::path> safe_join(const stdfs::path& base, std::string_view name) {
  KMR_TRY(validate_file_name(name));
  KMR_TRY(check_path_component(base, name));
  if (name.empty()) return base;
  return base / std::string(name);
}

Result<stdfs::path> resolve_download_path(const stdfs::path& destination, std::string_view name) {
  const auto dest = split_last(destination.native());
  if (!dest) return make_error("download destination has no parent");
  if (dest->last == ".." || !kmr_common::config::is_valid_utf8(dest->last)) {
    return make_error("invalid download destination");
  }
  KMR_TRY(validate_file_name(dest->last));
  if (dest->last.empty() || dest->last == "." || dest->last.find('/') != std::string::npos) {
    return make_error("invalid download file name: " + dest->last);
  }
  KMR_TRY(check_path_component(dest->parent, dest->last));
  KMR_TRY_ASSIGN(stdfs::path target, safe_join(destination, name));
  const auto t = split_last(target.native());
  if (!t) return make_error("download file has no parent");
  if (t->last == ".." || !kmr_common::config::is_valid_utf8(t->last)) return make_error("invalid download file name");
  KMR_TRY(check_path_component(t->parent, t->last + ".download"));
  KMR_TRY(check_path_component(t->parent, t->last + ".digest"));
  return target;
}

Status check_download_file_name(std::string_view name, bool peer_is_windows) {
  auto is_sep = [&](char c) { return c == '/' || (peer_is_windows && c == '\\'); };
  while (!name.empty() && is_sep(name.back())) name.remove_suffix(1);
  size_t cut = 0;
  for (size_t i = name.size(); i > 0; --i) {
    if (is_sep(name[i - 1])) {
      cut = i;
      break;
    }
  }
  const std::string_view component = name.substr(cut);
  KMR_TRY(validate_file_name(component));
  if (component.empty() || component == "." || component.find('/') != std::string_view::npos) {
    return make_error("invalid download file name: " + std::string(component));
  }
  return {};
}

Status check_remote_dir_listing(const std::vector<kmr::FileEntry>& entries, bool peer_is_windows) {
  for (const kmr::FileEntry& e : entries) {
    const std::string& n = e.name;
    if (e.entry_type == kmr::FileType::DirDrive && n.size() == 2 && ascii_letter(n[0]) && n[1] == ':') continue;
    bool bad = n.empty() || n == "." || n == ".." || n.find('\0') != std::string::npos ||
               n.find('/') != std::string::npos;
    if (peer_is_windows) {
      bad = bad || n.find('\\') != std::string::npos || (n.size() >= 2 && ascii_letter(n[0]) && n[1] == ':');
    }
    if (bad) return make_error("invalid file name in remote directory listing: " + n);
  }
  return {};
}

stdfs::path staging_path(const stdfs::path& target) { return stdfs::path(target.native() + ".download"); }
stdfs::path digest_path(const stdfs::path& target) { return stdfs::path(target.native() + ".digest"); }

}  // namespace base::fs
