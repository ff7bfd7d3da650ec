#include "updater/download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/process.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/stream_transfer.hpp"
#include "updater/artifact.hpp"
#include "updater/update_metadata.hpp"

namespace marivolte::updater {

static const kmr_common::log::Logger logger{"vuzadozedid::updater::download"};

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// A reader capped at the expected size plus one: one byte too many is enough
// to tell, and a hostile server cannot fill the disk.
constexpr std::string_view kCapReached = "cap reached";

}  // namespace

Status verify_artifact_hash(int fd, const fs::path& path, std::string_view sha256) {
  const Sha256Check c = file_sha256(fd, sha256);
  if (std::holds_alternative<Sha256Match>(c)) return {};
  if (std::holds_alternative<Sha256Malformed>(c)) {
    return make_error("Expected update file SHA256 is malformed for " + path.string());
  }
  if (const auto* m = std::get_if<Sha256Mismatch>(&c)) {
    return make_error("SHA256 mismatch for " + path.string() + ": expected " + std::string(sha256) + ", got " +
                      m->actual);
  }
  return make_error(std::get<Sha256IoError>(c).text);
}

Status clear_update_cache_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return make_error(os_error(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return make_error("Refusing to remove update cache path that is not a file: " + path.string());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(os_error(errno));
  return {};
}

void remove_cached_update_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    KMR_LOG_WARN(logger, "Failed to remove update file {}: {}", path.string(), os_error(errno));
  }
}

Status download_update_artifact(const std::string& url, const fs::path& cache_path, uint64_t size,
                                std::string_view sha256, uint64_t stall_timeout_ms) {
  const std::string shown = cache_path.string();
  struct stat st {};
  if (::lstat(cache_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return make_error(os_error(errno));
  } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size) {
    common::OwnedFd cached(::open(cache_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Status ok = cached.fd < 0 ? Status(make_error(os_error(errno))) : verify_artifact_hash(cached.fd, cache_path, sha256);
    if (ok.ok()) return {};
    KMR_LOG_WARN(logger, "Removing cached update file with invalid SHA256: {}", ok.error());
    KMR_TRY(clear_update_cache_path(cache_path));
  } else if (S_ISREG(st.st_mode)) {
    KMR_LOG_WARN(logger, "Removing cached update file with size mismatch for {}: expected {}, got {}", shown, size,
                 static_cast<uint64_t>(st.st_size));
    KMR_TRY(clear_update_cache_path(cache_path));
  } else if (S_ISLNK(st.st_mode)) {
    KMR_LOG_WARN(logger, "Removing cached update symlink: {}", shown);
    KMR_TRY(clear_update_cache_path(cache_path));
  } else {
    return make_error("Refusing to use update cache path that is not a regular file: " + shown);
  }

  KMR_TRY_ASSIGN(kmrs_http::StrictTls strict, kmrs_http::strict_tls_for_url(url, nullptr, kUpdateMetadataTimeoutMs));
  const uint64_t cap = size == std::numeric_limits<uint64_t>::max() ? size : size + 1;
  fs::path temp;
  common::OwnedFd file;
  uint64_t copied = 0;
  kmrs_http::StreamRequest req;
  req.url = url;
  req.tls = strict.tls;
  req.https_only = true;
  // An image takes as long as it takes; a server that stops sending fails it.
  req.stall_timeout_ms = stall_timeout_ms;
  req.on_status = [&](int32_t status) -> Status {
    if (status < 200 || status > 299) {
      return make_error("Failed to download the new version file: " + kmrs_http::status_display(status));
    }
    const fs::path parent = cache_path.parent_path();
    if (cache_path.empty() || cache_path == cache_path.root_path()) {
      return make_error("Update file has no parent directory: " + shown);
    }
    const fs::path name = cache_path.filename();
    if (name.empty() || name == "." || name == "..") return make_error("Update file has no file name: " + shown);
    for (int attempt = 0; attempt < 16; ++attempt) {
      uint64_t r = 0;
      randombytes_buf(&r, sizeof r);
      temp = parent / ("." + name.string() + "." + std::to_string(::getpid()) + "." + std::to_string(r) + ".download");
      file = common::OwnedFd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (file.fd >= 0) return {};
      if (errno != EEXIST) return make_error(os_error(errno));
    }
    temp.clear();
    return make_error("Failed to create temporary update file");
  };
  auto o = kmrs_http::stream_request(req, nullptr, [&](std::string_view chunk) -> Status {
    const uint64_t room = cap - copied;
    const bool over = chunk.size() > room;
    if (over) chunk = chunk.substr(0, static_cast<size_t>(room));
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_error(os_error(errno));
      chunk.remove_prefix(static_cast<size_t>(n));
      copied += static_cast<uint64_t>(n);
    }
    if (over || copied == cap) return make_error(std::string(kCapReached));
    return {};
  });
  auto fail = [&](std::string text) -> Status {
    if (!temp.empty()) remove_cached_update_file(temp);
    return make_error(std::move(text));
  };
  if (o.callback_error && *o.callback_error != kCapReached) return fail(*o.callback_error);
  if (!o.callback_error && !o.end) return fail(o.error.text);
  if (copied != size) {
    return fail("Update artifact size mismatch for " + temp.string() + ": expected " + std::to_string(size) +
                ", got " + std::to_string(copied));
  }
  if (auto s = verify_artifact_hash(file.fd, temp, sha256); !s.ok()) return fail(s.error());
  file = common::OwnedFd();
  if (auto s = clear_update_cache_path(cache_path); !s.ok()) return fail(s.error());
  if (::rename(temp.c_str(), cache_path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace marivolte::updater
