// The sending half of a transfer: open, announce with a digest, read blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/block_frame.hpp"
#include "base/fs/read_ahead.hpp"
#include "base/fs/rules.hpp"
#include "base/fs/transfer_job.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/stream.hpp"

namespace base::fs {
namespace {

static const kmr_common::log::Logger logger{"base::fs"};

using boost::asio::awaitable;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

// Only regular files are sent: O_NONBLOCK keeps the open of a FIFO from
// hanging, and the type is checked on the descriptor itself.
Result<Fd> open_regular_for_reading(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return make_error(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The message lives in this frame while the send runs (GCC 12 and co_await temporaries).
awaitable<Status> send(kmr_common::Stream& stream, kmr::Message m) {
  auto op = stream.send(m);
  Status s = co_await std::move(op);
  co_return s;
}

// The block's message is built around its bytes in their frame buffer, which
// the stream seals and writes as it is.
awaitable<Status> send_block(kmr_common::Stream& stream, OutgoingBlock block) {
  if (block.frame.empty()) {  // an end-of-file block
    KMR_CO_TRY_ASSIGN(block.frame, new_block_frame(0));
  }
  KMR_CO_TRY_ASSIGN(const size_t at, frame_block_message(block.fields, block.size, block.frame));
  auto op = stream.send_in_place(std::move(block.frame), at);
  Status s = co_await std::move(op);
  co_return s;
}

}  // namespace

awaitable<Result<bool>> TransferJob::open_data_stream(BlockingPool& pool) {
  if (const FilePath* p = data_source.file_path()) {
    if (file_num < 0 || static_cast<size_t>(file_num) >= files.size()) {
      data_stream.reset();
      co_return true;
    }
    if (data_stream) co_return false;
    const std::string& name = local_name(static_cast<size_t>(file_num));
    std::filesystem::path path = name.empty() ? p->path : p->path / name;
    auto task = [path = std::move(path)] { return open_regular_for_reading(path); };
    auto op = pool.run(std::move(task));
    auto fd = co_await std::move(op);
    file_confirmed = false;
    file_is_waiting = false;
    if (!fd.ok()) {
      file_num += 1;
      co_return kmr_common::Error{fd.error()};
    }
    data_stream = LocalStream(FileStream{std::move(fd).value()});
    co_return false;
  }
  if (!data_stream) {
    MemoryCursor* m = data_source.memory();
    data_stream = LocalStream(MemoryStream{std::move(m->buffer), m->position});
    *m = MemoryCursor{};
  }
  co_return false;
}

awaitable<Result<std::pair<uint64_t, uint64_t>>> TransferJob::current_file_digest(BlockingPool& pool) {
  if (!data_stream) co_return make_error("file is None");
  auto* f = std::get_if<FileStream>(&*data_stream);
  if (f == nullptr) co_return make_error("No digest for buf stream");
  const int fd = f->fd.get();
  auto task = [fd]() -> Result<std::pair<uint64_t, uint64_t>> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(errno_text(errno));
    if (st.st_mtim.tv_sec < 0) return make_error("modification time is before the Unix epoch");
    return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_size));
  };
  auto op = pool.run(std::move(task));
  auto r = co_await std::move(op);
  co_return r;
}

awaitable<Result<std::optional<kmr::FileTransferBlock>>> TransferJob::read_next_block(BlockingPool& pool) {
  auto op = read_next_frame(pool);
  auto read = co_await std::move(op);
  if (!read.ok()) co_return kmr_common::Error{read.error()};
  if (!read->has_value()) co_return std::optional<kmr::FileTransferBlock>();
  OutgoingBlock& out = **read;
  kmr::FileTransferBlock block = std::move(out.fields);
  if (out.size > 0) block.data = Bytes(std::move(out.frame)).slice(kBlockDataAt, out.size);
  co_return std::optional<kmr::FileTransferBlock>(std::move(block));
}

awaitable<Result<std::optional<OutgoingBlock>>> TransferJob::read_next_frame(BlockingPool& pool) {
  using Out = std::optional<OutgoingBlock>;
  if (!(transfer_job_type == FileType::Printer || !enable_overwrite_detection || file_confirmed)) co_return Out();
  const int32_t n = file_num;
  const FilePath* p = data_source.file_path();
  std::string name;
  if (p != nullptr) {
    if (n < 0 || static_cast<size_t>(n) >= files.size()) {
      data_stream.reset();
      co_return Out();
    }
    name = files[static_cast<size_t>(n)].name;
    if (files.size() == 1 && name.empty()) name = wire_text(p->path.filename());
  }
  if (!data_stream) co_return make_error("data stream is None");
  const bool try_compress = p != nullptr && file_name_compressible(name);
  Result<BlockRead> read = make_error("no block read");
  if (auto* f = std::get_if<FileStream>(&*data_stream)) {
    // A file's blocks come through its read-ahead: the next ones are read
    // while this one is sent.
    if (!f->ahead.get()) {
      auto made = ReadAhead::open(f->fd.get(), try_compress, compress_block);
      if (made.ok()) {
        f->ahead = ReadAheadHandle(std::move(made).value());
      } else {
        read = kmr_common::Error{made.error()};
      }
    }
    // Held here too: the stream may be dropped while this step waits.
    if (std::shared_ptr<ReadAhead> ahead = f->ahead.shared()) {
      auto op = ahead->take(pool);
      read = co_await std::move(op);
    }
  } else {
    LocalStream* stream = &*data_stream;
    auto task = [stream, try_compress, compress = compress_block] { return read_block(*stream, try_compress, compress); };
    auto op = pool.run(std::move(task));
    read = co_await std::move(op);
  }
  if (!read.ok()) {
    file_num += 1;
    data_stream.reset();
    file_confirmed = false;
    file_is_waiting = false;
    co_return kmr_common::Error{read.error()};
  }
  const size_t count = read->raw_size;
  OutgoingBlock block;
  block.fields.id = id;
  block.fields.file_num = n;
  block.frame = std::move(read->frame);
  if (count > 0) {
    finished_size += count;
    block.size = read->size;
    block.fields.compressed = read->compressed;
    transferred += block.size;
    co_return Out(std::move(block));
  }
  data_stream.reset();
  if (p == nullptr) co_return Out();
  file_num += 1;
  file_confirmed = false;
  file_is_waiting = false;
  co_return Out(std::move(block));
}

awaitable<Result<std::string>> advance_read_jobs(std::vector<TransferJob>& jobs, kmr_common::Stream& stream,
                                                 BlockingPool& pool) {
  for (TransferJob& job : jobs) {
    if (job.is_last_job) continue;
    Status failed;
    auto open_op = job.open_data_stream(pool);
    auto opened = co_await std::move(open_op);
    if (!opened.ok()) {
      failed = kmr_common::Error{opened.error()};
    } else if (!*opened && job.transfer_job_type == FileType::Generic && job.enable_overwrite_detection &&
               !job.file_confirmed && !job.file_is_waiting) {
      auto digest_op = job.current_file_digest(pool);
      auto digest = co_await std::move(digest_op);
      if (!digest.ok()) {
        failed = kmr_common::Error{digest.error()};
      } else {
        kmr::FileResponse r;
        kmr::FileTransferDigest& d = r.mut_digest();
        d.id = job.id;
        d.file_num = job.file_num;
        d.last_modified = digest->first;
        d.file_size = digest->second;
        d.is_resume = job.is_resume;
        kmr::Message m;
        m.set_file_response(std::move(r));
        const std::string text = m.debug_string();
        auto sent = co_await send(stream, std::move(m));
        if (!sent.ok()) {
          failed = sent;
        } else {
          KMR_LOG_INFO(logger, "id: {}, file_num: {}, digest message is sent. waiting for confirm. msg: {}", job.id,
                       job.file_num, text);
          job.file_is_waiting = true;
        }
      }
    }
    if (!failed.ok()) {
      kmr::Message err = new_error_message(job.id, failed.error(), job.file_num);
      KMR_CO_TRY(co_await send(stream, std::move(err)));
    }
  }

  std::vector<int32_t> completed;
  std::string log;
  for (TransferJob& job : jobs) {
    if (job.is_last_job) continue;
    auto read_op = job.read_next_frame(pool);
    auto block = co_await std::move(read_op);
    if (!block.ok()) {
      kmr::Message err = new_error_message(job.id, block.error(), job.file_num);
      KMR_CO_TRY(co_await send(stream, std::move(err)));
      continue;
    }
    if (block->has_value()) {
      KMR_CO_TRY(co_await send_block(stream, std::move(**block)));
      continue;
    }
    if (job.enable_overwrite_detection && (job.file_confirmed || job.file_is_waiting)) continue;
    log = serialize_transfer_job(job, true, false, "");
    completed.push_back(job.id);
    if (auto skipped = job.skip_state_text()) {
      log = serialize_transfer_job(job, false, false, *skipped);
      kmr::Message err = new_error_message(job.id, *skipped, job.file_num);
      KMR_CO_TRY(co_await send(stream, std::move(err)));
    } else {
      kmr::Message done = new_done_message(job.id, job.file_num);
      KMR_CO_TRY(co_await send(stream, std::move(done)));
    }
  }
  for (int32_t id : completed) (void)remove_job(id, jobs);
  co_return log;
}

}  // namespace base::fs
