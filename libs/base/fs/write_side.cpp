// The receiving half of a transfer: blocks in order into the staging file of
// the current target, written behind the receive (write_behind.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs/rules.hpp"
#include "base/fs/side_files.hpp"
#include "base/fs/transfer_job.hpp"
#include "base/fs/write_behind.hpp"

namespace base::fs {
namespace {

using boost::asio::awaitable;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
namespace stdfs = std::filesystem;

bool valid_index(int32_t n, size_t count) { return n >= 0 && static_cast<size_t>(n) < count; }

std::string digest_text(const FileDigest& d, bool size_first) {
  if (size_first) {
    return "{\"size\":" + std::to_string(d.size) + ",\"modified\":" + std::to_string(d.modified) + "}";
  }
  return "{\"modified\":" + std::to_string(d.modified) + ",\"size\":" + std::to_string(d.size) + "}";
}

std::span<const uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A gated download's next file: the overwrite gate, then a fresh staging
// file or the checked staging file reopened at the resume offset.
struct Started {
  Fd fd;
  uint64_t resumed_at = 0;
};

Result<Started> start_gated(TransferJob& job, int32_t n) {
  const Status finished = job.finish_download_checked();
  job.data_stream.reset();
  KMR_TRY(finished);
  KMR_TRY_ASSIGN(stdfs::path target, job.download_path(n));
  const OverwriteConfirmation& oc = job.overwrite_confirmation;
  const bool confirmed = oc.state == ConfirmState::Confirmed && oc.file_num == n;
  const uint64_t v = oc.offset;
  const stdfs::path staging = staging_path(target);
  const stdfs::path digest = digest_path(target);
  KMR_TRY_ASSIGN(bool existing, exists_nofollow(target));
  if (!existing) {
    KMR_TRY_ASSIGN(existing, exists_nofollow(staging));
  }
  if (!existing) {
    KMR_TRY_ASSIGN(existing, exists_nofollow(digest));
  }
  if (existing && !confirmed) return make_error("download overwrite requires confirmation");

  if (confirmed && v != 0) {
    KMR_TRY_ASSIGN(stdfs::path again, job.download_path(n));
    KMR_TRY_ASSIGN(bool target_there, exists_nofollow(again));
    if (target_there) return make_error("download overwrite requires confirmation");
    KMR_TRY_ASSIGN(Fd dir, open_parent(again));
    struct stat st {};
    if (::fstatat(dir.get(), last_component(digest).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return make_error(errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return make_error("download resume metadata is not a regular file");
    Fd fd(::openat(dir.get(), last_component(staging).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return make_error(errno_text(errno));
    if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return make_error("download resume staging path is not a regular file");
    if (st.st_nlink != 1) return make_error("hard-linked download resume staging file is not allowed");
    if (static_cast<uint64_t>(st.st_size) != v) {
      return make_error("download resume offset does not match staging file size");
    }
    if (::lseek(fd.get(), static_cast<off_t>(v), SEEK_SET) < 0) return make_error(errno_text(errno));
    return Started{std::move(fd), v};
  }

  std::error_code ec;
  stdfs::create_directories(target.parent_path().empty() ? stdfs::path(".") : target.parent_path(), ec);
  if (ec) return make_error(ec.message());
  KMR_TRY_ASSIGN(Fd dir, open_parent(target));
  KMR_TRY_ASSIGN(Fd fd, create_new_at(dir.get(), last_component(staging)));
  KMR_TRY_ASSIGN(Fd digest_fd, create_new_at(dir.get(), last_component(digest)));
  KMR_TRY(write_all_fd(digest_fd.get(), text_bytes(digest_text(job.remote_digest, true))));
  return Started{std::move(fd), 0};
}

// A plain write's next file: finish the previous one, then the staging file
// (or a Printer job's path) made new.
Result<Fd> start_plain(TransferJob& job, int32_t n) {
  job.finish_download();
  if (job.data_stream) {
    if (auto* f = std::get_if<FileStream>(&*job.data_stream)) {
      if (::fsync(f->fd.get()) != 0) return make_error(errno_text(errno));
    }
  }
  job.data_stream.reset();
  job.file_num = n;
  const stdfs::path base_path = job.data_source.file_path()->path;
  if (job.transfer_job_type == FileType::Printer) {
    Fd fd(::open(base_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return make_error(errno_text(errno));
    return fd;
  }
  KMR_TRY_ASSIGN(stdfs::path target, safe_join(base_path, job.files[static_cast<size_t>(n)].name));
  std::error_code ec;
  if (!target.parent_path().empty()) stdfs::create_directories(target.parent_path(), ec);
  const stdfs::path digest = digest_path(target);
  struct stat st {};
  if (::lstat(digest.c_str(), &st) == 0) KMR_TRY(remove_file_if_exists(digest));
  KMR_TRY_ASSIGN(Fd dir, open_parent(target));
  KMR_TRY_ASSIGN(Fd fd, create_new_at(dir.get(), last_component(staging_path(target))));
  (void)write_file_bytes(digest, text_bytes(digest_text(job.remote_digest, false)));
  return fd;
}

}  // namespace

awaitable<Status> TransferJob::write_block(BlockingPool& pool, const kmr::FileTransferBlock& block) {
  const int32_t n = block.file_num;
  if (block.id != id) co_return make_error("Wrong id");
  if (auto failed = file_failure(n)) co_return make_error(*failed);
  // The previous file's last blocks land (or fail) before the next file starts.
  if (n != file_num && data_stream) {
    auto flushed = flush_writes();
    if (Status s = co_await std::move(flushed); !s.ok()) {
      // This block is lost with it, so its file can never be whole either.
      if (!data_source.memory() && valid_index(n, files.size())) failed_files_.insert_or_assign(n, s.error());
      co_return s;
    }
  }

  if (overwrite_confirmation.state != ConfirmState::NotRequired) {
    if (!valid_index(n, files.size())) co_return make_error("Wrong file number");
    if (!(n == file_num && data_stream)) {
      auto task = [this, n] { return start_gated(*this, n); };
      auto op = pool.run(std::move(task));
      auto started = co_await std::move(op);
      if (!started.ok()) co_return kmr_common::Error{started.error()};
      file_num = n;
      data_stream = LocalStream(FileStream{std::move(started->fd)});
      transferred += started->resumed_at;
      finished_size += started->resumed_at;
    }
    auto* f = std::get_if<FileStream>(&*data_stream);
    if (f == nullptr) co_return make_error("download file stream is missing");
    auto queued = queue_block(pool, *f, block);
    Status s = co_await std::move(queued);
    // A stream the holder dropped meanwhile (a cancel) is no failed file.
    if (!s.ok() && data_stream) co_await fail_file_on(pool, n, s.error());
    co_return s;
  }

  if (MemoryCursor* m = data_source.memory()) {
    if (!data_stream) data_stream = LocalStream(MemoryStream{m->buffer, m->position});
  } else {
    if (!valid_index(n, files.size())) co_return make_error("Wrong file number");
    if (!(n == file_num && data_stream)) {
      auto task = [this, n] { return start_plain(*this, n); };
      auto op = pool.run(std::move(task));
      auto fd = co_await std::move(op);
      if (!fd.ok()) co_return kmr_common::Error{fd.error()};
      data_stream = LocalStream(FileStream{std::move(fd).value()});
    }
  }
  if (!data_stream) co_return make_error(block.compressed ? "data stream is None" : "file is None");
  // A print job's file is used once done arrives, without finishing steps
  // that would wait for its writes: it is written before each next block.
  auto* f = std::get_if<FileStream>(&*data_stream);
  if (f != nullptr && transfer_job_type == FileType::Generic) {
    auto queued = queue_block(pool, *f, block);
    Status s = co_await std::move(queued);
    // A stream the holder dropped meanwhile (a cancel) is no failed file.
    if (!s.ok() && data_stream) co_await fail_file_on(pool, n, s.error());
    co_return s;
  }
  LocalStream* stream = &*data_stream;
  auto task = [stream, &block]() -> Result<size_t> {
    KMR_TRY_ASSIGN(Bytes data, block_data(block));
    KMR_TRY(write_all(*stream, data.span()));
    return data.size();
  };
  auto op = pool.run(std::move(task));
  auto written = co_await std::move(op);
  if (!written.ok()) co_return kmr_common::Error{written.error()};
  finished_size += *written;
  transferred += block.data.size();
  co_return Status{};
}

awaitable<Status> TransferJob::queue_block(BlockingPool& pool, FileStream& file, const kmr::FileTransferBlock& block) {
  if (file.behind.get() == nullptr) {
    auto made = WriteBehind::open(file.fd.get(), write_file_block);
    if (!made.ok()) co_return kmr_common::Error{made.error()};
    file.behind = WriteBehindHandle(std::move(made).value());
  }
  // Decoded before it is queued, so a block that does not decompress fails
  // at once, and the queue holds at most kFileBlockSize per block.
  Result<Bytes> data = make_error("file block is missing");
  if (block.compressed) {
    auto task = [&block] { return block_data(block); };
    auto op = pool.run(std::move(task));
    data = co_await std::move(op);
  } else {
    data = block_data(block);
  }
  if (!data.ok()) co_return kmr_common::Error{data.error()};
  WriteBehind* behind = file.behind.get();
  auto op = behind->push(pool, std::move(data).value());
  const Status queued = co_await std::move(op);
  if (queued.ok()) transferred += block.data.size();
  credit(behind->take_written());
  co_return queued;
}

void TransferJob::credit(uint64_t written) { finished_size += written; }

namespace {

WriteBehind* write_behind_of(std::optional<LocalStream>& s) {
  if (!s) return nullptr;
  auto* f = std::get_if<FileStream>(&*s);
  return f != nullptr ? f->behind.get() : nullptr;
}

}  // namespace

awaitable<Status> TransferJob::flush_writes() {
  WriteBehind* behind = write_behind_of(data_stream);
  if (behind == nullptr) {
    if (auto failed = file_failure(file_num); failed && !data_stream) co_return make_error(*failed);
    co_return Status{};
  }
  auto op = behind->flush();
  const Status flushed = co_await std::move(op);
  credit(behind->take_written());
  if (!flushed.ok()) fail_file(file_num, flushed.error());
  co_return flushed;
}

Status TransferJob::drain_writes() {
  WriteBehind* behind = write_behind_of(data_stream);
  if (behind == nullptr) return {};
  const Status drained = behind->drain();
  credit(behind->take_written());
  if (!drained.ok()) fail_file(file_num, drained.error());
  return drained;
}

std::optional<std::string> TransferJob::file_failure(int32_t n) const {
  auto it = failed_files_.find(n);
  if (it == failed_files_.end()) return std::nullopt;
  return it->second;
}

void TransferJob::fail_file(int32_t n, const std::string& error) {
  stop_writes();
  data_stream.reset();
  if (data_source.memory() != nullptr || !valid_index(n, files.size())) return;
  failed_files_.insert_or_assign(n, error);
  const FilePath* p = data_source.file_path();
  if (transfer_job_type != FileType::Generic || p == nullptr) return;
  const auto target = overwrite_confirmation.state != ConfirmState::NotRequired
                          ? download_path(n)
                          : safe_join(p->path, files[static_cast<size_t>(n)].name);
  if (!target.ok()) return;
  // A holed staging file must never become the target, nor a resume point.
  (void)remove_file_if_exists(staging_path(*target));
  (void)remove_file_if_exists(digest_path(*target));
}

awaitable<void> TransferJob::fail_file_on(BlockingPool& pool, int32_t n, std::string error) {
  auto op = pool.run([this, n, error]() -> Status {
    fail_file(n, error);
    return {};
  });
  (void)co_await std::move(op);
}

void TransferJob::stop_writes() {
  if (WriteBehind* behind = write_behind_of(data_stream)) behind->stop();
}

}  // namespace base::fs
