#include "kcp-sys/datagram_batch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kcp_sys {
namespace {

class SystemDatagramSys final : public DatagramSys {
 public:
  int recvmmsg(int fd, mmsghdr* msgs, unsigned count) override {
    return ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
  }
  int sendmmsg(int fd, mmsghdr* msgs, unsigned count) override { return ::sendmmsg(fd, msgs, count, MSG_DONTWAIT); }
};

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

}  // namespace

std::shared_ptr<DatagramSys> system_datagram_sys() {
  static const std::shared_ptr<DatagramSys> sys = std::make_shared<SystemDatagramSys>();
  return sys;
}

RecvBatch::RecvBatch() : storage_(kDatagramBatch * kSlot), iov_(kDatagramBatch), msgs_(kDatagramBatch) {}

std::span<uint8_t> RecvBatch::first_slot() { return {storage_.data(), kSlot}; }

RecvBatch::Outcome RecvBatch::receive_more(size_t first_len, int fd, DatagramSys& sys) {
  for (size_t i = 0; i < kDatagramBatch; ++i) {
    iov_[i].iov_base = storage_.data() + i * kSlot;
    iov_[i].iov_len = kSlot;
    std::memset(&msgs_[i], 0, sizeof(mmsghdr));
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  msgs_[0].msg_len = static_cast<unsigned>(std::min(first_len, kSlot));
  Outcome out;
  out.count = 1;
  for (;;) {
    const int n = sys.recvmmsg(fd, msgs_.data() + 1, static_cast<unsigned>(kDatagramBatch - 1));
    if (n >= 0) {
      out.count += std::min(static_cast<size_t>(n), kDatagramBatch - 1);
      return out;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) out.error = errno_code(errno);
    return out;
  }
}

std::span<const uint8_t> RecvBatch::datagram(size_t i) const {
  const size_t len = std::min<size_t>(msgs_[i].msg_len, kDatagramRoom);
  return {storage_.data() + i * kSlot, len};
}

bool RecvBatch::truncated(size_t i) const {
  return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || msgs_[i].msg_len > kDatagramRoom;
}

SendOutcome send_datagrams(int fd, std::span<const std::span<const uint8_t>> datagrams, DatagramSys& sys) {
  SendOutcome out;
  std::array<iovec, kDatagramBatch> iov;
  std::array<mmsghdr, kDatagramBatch> msgs;
  while (out.sent < datagrams.size()) {
    const size_t count = std::min(datagrams.size() - out.sent, kDatagramBatch);
    for (size_t i = 0; i < count; ++i) {
      const std::span<const uint8_t> d = datagrams[out.sent + i];
      iov[i].iov_base = const_cast<uint8_t*>(d.data());
      iov[i].iov_len = d.size();
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = sys.sendmmsg(fd, msgs.data(), static_cast<unsigned>(count));
    if (n > 0) {
      out.sent += std::min(static_cast<size_t>(n), count);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      out.would_block = true;
    } else {
      out.error = errno_code(errno);
    }
    return out;
  }
  return out;
}

}  // namespace kcp_sys
