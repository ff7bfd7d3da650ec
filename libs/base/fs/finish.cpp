// The digest decision of a download, and the finishing or removal of its
// side files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/fs/rules.hpp"
#include "base/fs/side_files.hpp"
#include "base/fs/transfer_job.hpp"
#include "kmr_common/log/log.hpp"

namespace base::fs {
namespace {

static const kmr_common::log::Logger logger{"base::fs"};

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
namespace stdfs = std::filesystem;

bool valid_index(int32_t n, size_t count) { return n >= 0 && static_cast<size_t>(n) < count; }

kmr::FileTransferDigest reply(const kmr::FileTransferDigest& d, uint64_t modified, uint64_t size, uint64_t transferred,
                              bool identical) {
  kmr::FileTransferDigest r;
  r.id = d.id;
  r.file_num = d.file_num;
  r.last_modified = modified;
  r.file_size = size;
  r.transferred_size = transferred;
  r.is_identical = identical;
  return r;
}

std::optional<std::string> read_small_text(const stdfs::path& p) {
  // A digest is two numbers; anything longer is not one.
  constexpr size_t kMaxDigestText = 4096;
  // A planted link or a fifo is not a sidecar.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kMaxDigestText + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxDigestText) return std::nullopt;
  text.resize(got);
  return text;
}

int stream_fd(const std::optional<LocalStream>& s) {
  if (!s) return -1;
  const auto* f = std::get_if<FileStream>(&*s);
  return f != nullptr ? f->fd.get() : -1;
}

}  // namespace

Result<DigestCheck> TransferJob::handle_digest(bool resume_allowed, const kmr::FileTransferDigest& digest) {
  if (digest.file_num != file_num && data_stream) {
    const Status finished = finish_download_checked();
    data_stream.reset();
    KMR_TRY(finished);
  }
  const int32_t n = digest.file_num;
  if (!valid_index(n, files.size())) return make_error("Wrong file number");
  announced_ = std::pair{n, digest.file_size};
  const FilePath* p = data_source.file_path();
  if (p == nullptr) return make_error("download destination is not a file path");
  KMR_TRY_ASSIGN(stdfs::path target, resolve_download_path(p->path, files[static_cast<size_t>(n)].name));
  const stdfs::path staging = staging_path(target);
  const stdfs::path digest_file = digest_path(target);
  // A partial transfer of this very source continues, whatever stands at the
  // target; the side files are taken only as regular files, never through a
  // link, and a staging file as long as the source (or longer) is no partial one.
  if (resume_allowed && is_resume) {
    struct stat st {};
    const auto text = read_small_text(digest_file);
    const auto saved = text ? FileDigest::parse(*text) : Result<FileDigest>(make_error("unreadable"));
    if (saved.ok() && saved->modified == digest.last_modified && saved->size == digest.file_size &&
        ::lstat(staging.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) < digest.file_size) {  // longer: not a part of this file
      kmr::FileTransferDigest r =
          reply(digest, digest.last_modified, digest.file_size, static_cast<uint64_t>(st.st_size), true);
      return DigestCheck(std::move(r));
    }
  }

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_mtim.tv_sec < 0) return make_error("modification time is before the Unix epoch");
    const auto modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
    const auto size = static_cast<uint64_t>(st.st_size);
    return DigestCheck(reply(digest, modified, size, 0, modified == digest.last_modified && size == digest.file_size));
  }
  KMR_TRY_ASSIGN(bool staging_there, exists_nofollow(staging));
  bool digest_there = false;
  if (!staging_there) {
    KMR_TRY_ASSIGN(digest_there, exists_nofollow(digest_file));
  }
  if (staging_there || digest_there) return DigestCheck(reply(digest, 0, 0, 0, false));
  return DigestCheck(NoLocalFile{});
}

Status TransferJob::finish_download_checked() {
  if (overwrite_confirmation.state == ConfirmState::NotRequired) {
    finish_download();
    return {};
  }
  if (!data_stream) return {};
  // Only a complete staging file becomes the target.
  KMR_TRY(drain_writes());
  KMR_TRY(check_finished_size(stream_fd(data_stream)));
  if (!valid_index(file_num, files.size())) return make_error("Wrong file number");
  const FilePath* p = data_source.file_path();
  if (p == nullptr) return make_error("download destination is not a file path");
  const size_t n = static_cast<size_t>(file_num);
  KMR_TRY_ASSIGN(stdfs::path target, resolve_download_path(p->path, files[n].name));
  KMR_TRY_ASSIGN(bool exists, exists_nofollow(target));
  const OverwriteConfirmation& oc = overwrite_confirmation;
  if (exists && !(oc.state == ConfirmState::Confirmed && oc.file_num == file_num && oc.offset == 0)) {
    return make_error("download overwrite requires confirmation");
  }
  KMR_TRY_ASSIGN(Fd dir, open_parent(target));
  const std::string name = last_component(target);
  if (::renameat(dir.get(), (name + ".download").c_str(), dir.get(), name.c_str()) != 0) {
    return make_error(errno_text(errno));
  }
  if (::unlinkat(dir.get(), (name + ".digest").c_str(), 0) != 0 && errno != ENOENT) {
    return make_error(errno_text(errno));
  }
  // The open staging descriptor is the target's file now.
  const int fd = stream_fd(data_stream);
  return fd >= 0 ? set_mtime(fd, files[n].modified_time) : set_mtime_nofollow(target, files[n].modified_time);
}

void TransferJob::finish_download() {
  if (overwrite_confirmation.state != ConfirmState::NotRequired) {
    const Status s = finish_download_checked();
    if (!s.ok()) KMR_LOG_ERROR(logger, "Failed to finish download {}: {}", id, s.error());
    return;
  }
  // Without an open staging file nothing of this job is there to finish.
  const int fd = stream_fd(data_stream);
  if (fd < 0 || transfer_job_type != FileType::Generic) return;
  if (const Status drained = drain_writes(); !drained.ok()) {
    KMR_LOG_ERROR(logger, "Failed to finish download {}: {}", id, drained.error());
    return;
  }
  if (const Status sized = check_finished_size(fd); !sized.ok()) {
    KMR_LOG_ERROR(logger, "Failed to finish download {}: {}", id, sized.error());
    return;
  }
  const FilePath* p = data_source.file_path();
  if (p == nullptr || !valid_index(file_num, files.size())) return;
  const size_t n = static_cast<size_t>(file_num);
  const auto target = join_file_path(p->path, files[n].name);
  if (!target) return;
  auto dir = open_parent(*target);
  if (!dir.ok()) return;
  const std::string name = last_component(*target);
  (void)::unlinkat(dir->get(), (name + ".digest").c_str(), 0);
  (void)::renameat(dir->get(), (name + ".download").c_str(), dir->get(), name.c_str());
  (void)set_mtime(fd, files[n].modified_time);
}

Status TransferJob::check_finished_size(int fd) {
  if (!announced_ || announced_->first != file_num || fd < 0 || transfer_job_type != FileType::Generic) return {};
  const uint64_t expected = announced_->second;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(errno_text(errno));
  const auto got = static_cast<uint64_t>(st.st_size);
  if (got == expected) return {};
  const std::string text = "the file changed while it was sent: " + std::to_string(got) + " bytes received, " +
                           std::to_string(expected) + " announced";
  fail_file(file_num, text);
  return make_error(text);
}

void TransferJob::remove_download_files() {
  stop_writes();
  if (overwrite_confirmation.state != ConfirmState::NotRequired && !data_stream) return;
  if (transfer_job_type != FileType::Generic) return;
  const FilePath* p = data_source.file_path();
  if (p == nullptr || !valid_index(file_num, files.size())) return;
  const auto target = join_file_path(p->path, files[static_cast<size_t>(file_num)].name);
  if (!target) return;
  (void)::unlink(staging_path(*target).c_str());
  (void)::unlink(digest_path(*target).c_str());
}

}  // namespace base::fs
