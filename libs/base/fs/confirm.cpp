// Applying the receiver's answer to an announced file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/rules.hpp"
#include "base/fs/side_files.hpp"
#include "base/fs/transfer_job.hpp"
#include "kmr_common/log/log.hpp"

namespace base::fs {
namespace {

static const kmr_common::log::Logger logger{"base::fs"};

using boost::asio::awaitable;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
namespace stdfs = std::filesystem;

// A read job reopens its source; a write job its staging file, which must be
// exactly as long as the offset (a shorter one would leave a hole).
Result<Fd> open_at_offset(const stdfs::path& path, bool read_job, uint64_t v, bool& not_found) {
  const stdfs::path staging = staging_path(path);
  struct stat st {};
  Fd fd;
  if (!read_job && ::stat(staging.c_str(), &st) == 0 && is_file_exists(digest_path(path))) {
    KMR_TRY_ASSIGN(Fd dir, open_parent(staging));
    fd = Fd(::openat(dir.get(), last_component(staging).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return make_error("Failed to open file " + wire_text(staging) + ": " + errno_text(errno));
    if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != v) {
      return make_error("download resume offset does not match staging file size");
    }
  } else if (::stat(path.c_str(), &st) == 0) {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return make_error("Failed to open file " + wire_text(path) + ": " + errno_text(errno));
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return make_error("not a regular file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  } else {
    not_found = true;
    return make_error("File " + wire_text(path) + " not found, cannot seek to offset " + std::to_string(v));
  }
  if (::lseek(fd.get(), static_cast<off_t>(v), SEEK_SET) < 0) {
    return make_error("Failed to seek " + wire_text(path) + " to " + std::to_string(v) + ": " + errno_text(errno));
  }
  return fd;
}

}  // namespace

awaitable<Status> TransferJob::apply_confirmation(BlockingPool& pool,
                                                  const kmr::FileTransferSendConfirmRequest& request) {
  using UC = kmr::FileTransferSendConfirmRequest::UnionCase;
  if (overwrite_confirmation.state != ConfirmState::NotRequired) {
    if (request.id == id) {
      const int32_t n = request.file_num;
      OverwriteConfirmation& oc = overwrite_confirmation;
      oc.file_num = n;
      oc.offset = 0;
      oc.state = ConfirmState::Unconfirmed;
      if (n >= 0 && static_cast<size_t>(n) < files.size()) {
        if (request.has_offset_blk()) {
          oc.state = ConfirmState::Confirmed;
          oc.offset = request.offset_blk();
        } else if (request.has_skip() && !request.skip()) {
          oc.state = ConfirmState::Confirmed;
        }
      }
    }
    // A resumed download is reopened by the write side at its first block.
    if (request.has_offset_blk() && request.offset_blk() != 0) co_return Status{};
  }
  if (file_num != request.file_num) {
    KMR_LOG_INFO(logger, "file num truncated, ignoring");
    co_return Status{};
  }
  switch (request.union_case()) {
    case UC::kSkip:
      if (request.skip()) {
        skip_current_file();
      } else {
        set_file_confirmed(true);
      }
      break;
    case UC::kOffsetBlk: {
      set_file_confirmed(true);
      const uint64_t v = request.offset_blk();
      const int32_t n = request.file_num;
      const FilePath* p = data_source.file_path();
      if (v == 0 || p == nullptr || n < 0 || static_cast<size_t>(n) >= files.size()) break;
      const auto path = join_file_path(p->path, local_name(static_cast<size_t>(n)));
      if (!path) break;
      bool not_found = false;
      const bool read_job = read_job_;
      auto task = [path = *path, read_job, v, &not_found] { return open_at_offset(path, read_job, v, not_found); };
      auto op = pool.run(std::move(task));
      auto fd = co_await std::move(op);
      if (!fd.ok()) {
        KMR_LOG_WARN(logger, "{}", fd.error());
        // The receiver continues at v: sending or writing from anywhere else
        // would corrupt the file, so the file ends here.
        data_stream.reset();
        if (read_job_) {
          file_num += 1;
          file_confirmed = false;
          file_is_waiting = false;
        }
        co_return kmr_common::Error{fd.error()};
      }
      data_stream = LocalStream(FileStream{std::move(fd).value()});
      transferred += v;
      finished_size += v;
      break;
    }
    default: break;
  }
  co_return Status{};
}

}  // namespace base::fs
