#include "base/fs/local_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fs/read_ahead.hpp"
#include "base/fs/write_behind.hpp"

namespace base::fs {

template <class Worker>
StopOnDrop<Worker>& StopOnDrop<Worker>::operator=(StopOnDrop&& o) noexcept {
  if (this != &o) {
    if (worker_) worker_->stop();
    worker_ = std::move(o.worker_);
  }
  return *this;
}

template <class Worker>
StopOnDrop<Worker>::~StopOnDrop() {
  if (worker_) worker_->stop();
}

template class StopOnDrop<ReadAhead>;
template class StopOnDrop<WriteBehind>;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string errno_text(int e) { return std::strerror(e); }

kmr_common::Result<size_t> read_some(LocalStream& s, std::span<uint8_t> out) {
  if (auto* f = std::get_if<FileStream>(&s)) {
    for (;;) {
      const ssize_t n = ::read(f->fd.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return kmr_common::make_error(errno_text(errno));
    }
  }
  auto& m = std::get<MemoryStream>(s);
  if (m.pos >= m.data.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(out.size(), m.data.size() - m.pos);
  std::memcpy(out.data(), m.data.data() + m.pos, n);
  m.pos += n;
  return n;
}

kmr_common::Status write_all_fd(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kmr_common::make_error(errno_text(errno));
    }
    if (n == 0) return kmr_common::make_error("write zero");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

kmr_common::Status write_all(LocalStream& s, std::span<const uint8_t> bytes) {
  if (auto* f = std::get_if<FileStream>(&s)) return write_all_fd(f->fd.get(), bytes);
  auto& m = std::get<MemoryStream>(s);
  const uint64_t end = m.pos + bytes.size();
  if (end > m.data.size()) m.data.resize(end);
  if (!bytes.empty()) std::memcpy(m.data.data() + m.pos, bytes.data(), bytes.size());
  m.pos = end;
  return {};
}

}  // namespace base::fs
