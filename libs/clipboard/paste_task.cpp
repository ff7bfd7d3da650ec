#include "clipboard/paste_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/fs/rules.hpp"
#include "clipboard/errors.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace clipboard {
namespace stdfs = std::filesystem;
namespace {

const kmr_common::log::Logger logger{"clipboard::paste_task"};

constexpr int kMaxUniqueTries = 9999998;

std::string text_of(const stdfs::path& p) { return kmr_common::utf8_lossy(p.native()); }

bool exists_nofollow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A free name for `target`: itself when absent, else the unique-name rule.
std::optional<stdfs::path> free_target(const stdfs::path& target, bool is_dir) {
  if (!exists_nofollow(target)) return target;
  auto p = unique_path(target, is_dir);
  if (!p) KMR_LOG_ERROR(logger, "Failed to get new file name: {}", text_of(target));
  return p;
}

void set_times(const stdfs::path& p, const FileTime& t) {
  const struct timespec ts[2] = {{static_cast<time_t>(t.sec), static_cast<long>(t.nsec)},
                                 {static_cast<time_t>(t.sec), static_cast<long>(t.nsec)}};
  (void)::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

base::fs::Fd create_exclusive(const stdfs::path& p) {
  return base::fs::Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

kmr_common::Error progress_overflow(uint64_t v) {
  return invalid_request("File progress byte count exceeds i64::MAX: " + std::to_string(v));
}

}  // namespace

kmr_common::Result<stdfs::path> check_paste_file_name(const stdfs::path& target_dir, std::string_view name) {
  if (!kmr_common::is_valid_utf8(name)) return invalid_request("clipboard file name is not valid UTF-8");
  auto joined = base::fs::safe_join(target_dir, name);
  if (!joined) return invalid_request(joined.error());
  return joined;
}

std::optional<stdfs::path> unique_path(const stdfs::path& path, bool is_dir) {
  const stdfs::path stem = path.stem();
  const bool by_stem = !is_dir && !stem.empty();
  for (int i = 1; i < kMaxUniqueTries; ++i) {
    stdfs::path candidate;
    if (by_stem) {
      candidate = path.parent_path() / (stem.native() + "-" + std::to_string(i) + path.extension().native());
    } else {
      candidate = path.native() + " (" + std::to_string(i) + ")";
    }
    if (!exists_nofollow(candidate)) return candidate;
  }
  return std::nullopt;
}

PasteTask::PasteTask(stdfs::path target_dir, std::vector<FileDescription> files, ClipFileChannels& channels,
                     const kmr_common::config::Clock& clock, std::function<void()> done)
    : target_dir_(std::move(target_dir)),
      files_(std::move(files)),
      channels_(channels),
      clock_(clock),
      done_(std::move(done)) {
  // Directories carry no bytes, whatever size their record claims. The sizes
  // are the peer's word: the sum saturates instead of wrapping, and start()
  // refuses one past i64::MAX.
  for (const FileDescription& f : files_) {
    if (f.is_dir) continue;
    total_expected_ = f.size > UINT64_MAX - total_expected_ ? UINT64_MAX : total_expected_ + f.size;
  }
}

PasteTask::~PasteTask() {
  std::lock_guard lock(mu_);
  release();
}

bool PasteTask::active_locked() const {
  return !cancelled_ && !error_ && index_ < static_cast<int64_t>(files_.size());
}

bool PasteTask::active() const {
  std::lock_guard lock(mu_);
  return active_locked();
}

bool PasteTask::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::optional<std::string> PasteTask::error() const {
  std::lock_guard lock(mu_);
  if (!error_) return std::nullopt;
  return error_->text;
}

uint64_t PasteTask::total_done() const {
  std::lock_guard lock(mu_);
  return total_done_;
}

uint64_t PasteTask::total_expected() const {
  std::lock_guard lock(mu_);
  return total_expected_;
}

void PasteTask::after(bool was_active, std::unique_lock<std::mutex>& lock) {
  if (!was_active || active_locked()) return;
  lock.unlock();
  if (done_) done_();
}

void PasteTask::start() {
  std::unique_lock lock(mu_);
  const bool was = active_locked();
  kmr_common::Status s;
  for (const FileDescription& f : files_) {
    if (auto joined = check_paste_file_name(target_dir_, f.path); !joined) {
      s = joined.error_value();
      break;
    }
  }
  if (s && total_expected_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    s = progress_overflow(total_expected_);
  }
  if (s) s = advance(0);
  if (!s) {
    KMR_LOG_ERROR(logger, "Failed to initialize paste task: {}", s.error());
    fail(s.error_value());
  } else if (active_locked()) {
    send_request();
  } else {
    finish();
  }
  after(was, lock);
}

void PasteTask::cancel() {
  std::unique_lock lock(mu_);
  const bool was = active_locked();
  cancelled_ = true;
  release();
  after(was, lock);
}

kmr_common::Status PasteTask::advance(uint64_t received) {
  if (!active_locked()) return {};
  total_done_ += received;
  if (index_ != -1 && offset_ + received < file_size_) {
    offset_ += received;
    file_done_ += received;
    if (file_done_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return progress_overflow(file_done_);
    return {};
  }
  file_done_ += received;
  KMR_TRY(finish_current_file());
  for (size_t i = static_cast<size_t>(index_ + 1); i < files_.size(); ++i) {
    const FileDescription& f = files_[i];
    KMR_TRY_ASSIGN(stdfs::path path, check_paste_file_name(target_dir_, f.path));
    if (f.is_dir) {
      std::error_code ec;
      stdfs::create_directories(path, ec);
      if (ec) return file_error(text_of(path), ec.message());
      continue;
    }
    if (f.size == 0) {
      const std::optional<stdfs::path> target = free_target(path, false);
      if (!target) continue;
      base::fs::Fd fd = create_exclusive(*target);
      if (!fd.valid()) return file_error(text_of(*target), base::fs::errno_text(errno));
      set_times(*target, f.modified);
      continue;
    }
    index_ = static_cast<int64_t>(i);
    offset_ = 0;
    return start_download(i);
  }
  if (!writer_) {
    index_ = static_cast<int64_t>(files_.size());
    offset_ = file_size_ = file_done_ = 0;
  }
  return {};
}

kmr_common::Status PasteTask::start_download(size_t index) {
  if (index >= files_.size()) {
    return invalid_request("Invalid file index: " + std::to_string(index) +
                           ", file count: " + std::to_string(files_.size()));
  }
  const FileDescription& f = files_[index];
  KMR_TRY_ASSIGN(stdfs::path target, check_paste_file_name(target_dir_, f.path));
  stdfs::path temp = target.native() + ".zqdownload";
  if (exists_nofollow(temp)) {
    auto u = unique_path(temp, false);
    if (!u) return common_error("Failed to get download file path: " + text_of(target));
    temp = *u;
  }
  const stdfs::path parent = temp.parent_path();
  if (parent.empty()) return common_error("Failed to get parent of the download file path: " + text_of(target));
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return file_error(text_of(parent), ec.message());
  base::fs::Fd fd = create_exclusive(temp);
  if (!fd.valid()) {
    error_ = file_error(text_of(temp), base::fs::errno_text(errno));
    return {};
  }
  current_ = static_cast<int64_t>(index);
  file_size_ = f.size;
  file_done_ = 0;
  temp_path_ = temp;
  Writer w;
  w.fd = std::move(fd);
  w.buffer.reserve(kPasteWriteBuffer);
  writer_ = std::move(w);
  if (file_size_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return progress_overflow(file_size_);
  return {};
}

kmr_common::Status PasteTask::flush_writer() {
  if (!writer_ || writer_->buffer.empty()) return {};
  auto s = base::fs::write_all_fd(writer_->fd.get(), writer_->buffer);
  writer_->buffer.clear();
  return s;
}

kmr_common::Status PasteTask::finish_current_file() {
  if (!writer_) return {};
  if (current_ == -1) {
    KMR_LOG_ERROR(logger, "Failed to get file description: {}", index_);
    return {};
  }
  if (auto s = flush_writer(); !s) KMR_LOG_ERROR(logger, "Failed to flush file: {}", s.error());
  writer_.reset();
  if (file_done_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return progress_overflow(file_done_);
  if (current_ >= static_cast<int64_t>(files_.size())) {
    KMR_LOG_ERROR(logger, "Invalid download file index");
    return {};
  }
  const FileDescription& f = files_[static_cast<size_t>(current_)];
  KMR_TRY_ASSIGN(stdfs::path target, check_paste_file_name(target_dir_, f.path));
  // Never over an existing file: a name taken between the check and the
  // rename makes us look for the next free one.
  for (;;) {
    const std::optional<stdfs::path> free = free_target(target, false);
    if (!free) return {};
    if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, free->c_str(), RENAME_NOREPLACE) == 0) {
      set_times(*free, f.modified);
      break;
    }
    if (errno != EEXIST) return file_error(text_of(temp_path_), base::fs::errno_text(errno));
  }
  temp_path_.clear();
  current_ = -1;
  return {};
}

void PasteTask::send_request() {
  if (cancelled_ || error_ || index_ < 0 || index_ >= static_cast<int64_t>(files_.size())) return;
  const FileDescription& f = files_[static_cast<size_t>(index_)];
  kmr::CliprdrFileContentsRequest req;
  req.stream_id = static_cast<int32_t>(index_);
  req.list_index = static_cast<int32_t>(index_);
  req.dw_flags = 2;
  req.n_position_low = static_cast<int32_t>(static_cast<uint32_t>(offset_));
  req.n_position_high = static_cast<int32_t>(static_cast<uint32_t>(offset_ >> 32));
  requested_ = static_cast<uint32_t>(std::min<uint64_t>(file_size_ - offset_, kPasteRequestBytes));
  req.cb_requested = static_cast<int32_t>(requested_);
  req.have_clip_data_id = true;
  req.clip_data_id = static_cast<int32_t>(f.list_hash);
  kmr::Cliprdr msg;
  msg.set_file_contents_request(std::move(req));
  if (f.conn_id == 0) {
    channels_.send_clip_file_to_all_channels(msg);
  } else if (auto s = channels_.send_clip_file_to_conn(f.conn_id, msg); !s) {
    KMR_LOG_DEBUG(logger, "Failed to send file contents request, error: {}", s.error());
  }
  last_request_ = clock_.steady_now();
}

void PasteTask::release() {
  writer_.reset();
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

void PasteTask::fail(kmr_common::Error e) {
  error_ = std::move(e);
  release();
}

void PasteTask::finish() {
  if (error_) {
    release();
    return;
  }
  if (auto s = finish_current_file(); !s) {
    KMR_LOG_ERROR(logger, "Failed to finish paste task: {}", s.error());
    fail(s.error_value());
    return;
  }
  if (!cancelled_ && total_done_ != total_expected_) error_ = invalid_request("Failed to download all files");
}

void PasteTask::on_tick() {
  std::unique_lock lock(mu_);
  const bool was = active_locked();
  if (was && index_ >= 0 && clock_.steady_now() - last_request_ > kPasteResponseTimeout) {
    error_ = invalid_request("Failed to read file contents");
    finish();
  }
  after(was, lock);
}

void PasteTask::on_response(const PasteResponse& r) {
  std::unique_lock lock(mu_);
  const bool was = active_locked();
  if (!was || index_ < 0 || r.stream_id != index_) return;
  const FileDescription& f = files_[static_cast<size_t>(index_)];
  if (r.msg_flags == 1 && f.conn_id != r.conn_id) {
    KMR_LOG_ERROR(logger, "Invalid response conn id: {}, expected: {}", r.conn_id, f.conn_id);
    return;
  }
  // An answer without a byte for a range that has some moves nothing: it
  // counts as a failed one, so a peer cannot keep the task asking for ever.
  const bool empty = r.msg_flags == 1 && r.data.empty() && requested_ > 0;
  if (r.msg_flags != 1 || empty) {
    if (++failures_ > kPasteRetries) {
      error_ = invalid_request("Failed to read file contents, stream id: " + std::to_string(r.stream_id) +
                               ", msg_flags: " + std::to_string(r.msg_flags));
    }
  } else {
    kmr_common::Status s;
    if (!writer_) {
      s = file_error(text_of(temp_path_), "file handle is not opened");
    } else if (r.data.size() > requested_) {
      // More than asked for would grow the file past its announced size.
      s = invalid_request("file contents response of " + std::to_string(r.data.size()) +
                          " bytes exceeds the request of " + std::to_string(requested_));
    } else {
      if (writer_->buffer.size() + r.data.size() > kPasteWriteBuffer) s = flush_writer();
      if (s) {
        if (r.data.size() >= kPasteWriteBuffer) {
          s = base::fs::write_all_fd(writer_->fd.get(), std::span(r.data.data(), r.data.size()));
        } else {
          writer_->buffer.insert(writer_->buffer.end(), r.data.begin(), r.data.end());
        }
      }
      if (!s) s = file_error(text_of(temp_path_), s.error());
      if (s) s = advance(r.data.size());
    }
    if (!s) {
      KMR_LOG_ERROR(logger, "Failed to handle file contents response: {}", s.error());
      fail(s.error_value());
      after(was, lock);
      return;
    }
  }
  if (!active_locked()) {
    finish();
    failures_ = 0;
  } else {
    send_request();
  }
  after(was, lock);
}

PasteResponseLoop::PasteResponseLoop(std::shared_ptr<PasteTask> task)
    : task_(std::move(task)), thread_([this] { run(); }) {}

PasteResponseLoop::~PasteResponseLoop() {
  {
    std::lock_guard lock(mu_);
    exit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PasteResponseLoop::push(PasteResponse r) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(r));
  }
  cv_.notify_one();
}

void PasteResponseLoop::run() {
  std::unique_lock lock(mu_);
  while (!exit_) {
    if (!cv_.wait_for(lock, kPasteTick, [&] { return exit_ || !queue_.empty(); })) {
      lock.unlock();
      task_->on_tick();
      lock.lock();
      continue;
    }
    if (exit_) break;
    PasteResponse r = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task_->on_response(r);
    lock.lock();
  }
}

}  // namespace clipboard
