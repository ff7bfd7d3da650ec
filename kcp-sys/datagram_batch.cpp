/*
 * Moves a batch of datagrams through one system call and hides segmentation from the caller.
 * Sending starts in send_datagrams, which picks between one message per datagram and messages that
 * carry a run of equal-sized ones; a refused run falls back to the first way. Receiving goes
 * through RecvBatch, which lets the kernel fill its slots and then lists the datagrams as views
 * into them. A refusal of segmentation by the kernel is remembered in the shared DatagramSys, so
 * later sends skip the attempt.
 */
#include "kcp-sys/datagram_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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
  bool segmentation() const override { return !refused_.load(std::memory_order_relaxed); }
  void refuse_segmentation() override { refused_.store(true, std::memory_order_relaxed); }
  bool coalesce_received(int fd) override {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }

 private:
  // Goes from false to true and is not cleared again. Relaxed order is enough, since no other data
  // is published through the flag.
  std::atomic<bool> refused_{false};
};

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// The kernel's UDP_MAX_SEGMENTS.
constexpr size_t kMaxSegments = 64;
// A segmented message is one UDP payload for the kernel: below 65507 bytes.
constexpr size_t kMaxSegmentedBytes = 65000;

// Control room of one received message: its segment size.
constexpr size_t kSegmentControlRoom = CMSG_SPACE(sizeof(int));

// Datagrams [first, first + count) of a batch went as one message.
struct Run {
  // sendmmsg counts messages, so a Run is what turns its result back into a number of datagrams.
  size_t first = 0;
  size_t count = 0;
};

// The cmsghdr member gives the byte room the alignment that the CMSG macros rely on.
union SegmentControl {
  cmsghdr header;
  char room[CMSG_SPACE(sizeof(uint16_t))];
};

SendOutcome send_each(int fd, std::span<const std::span<const uint8_t>> datagrams, DatagramSys& sys) {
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
      // After a short count the next round starts at the first unsent datagram and learns from the
      // kernel why it stopped there.
      out.sent += std::min(static_cast<size_t>(n), count);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a full socket too; going round again on it could spin.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      out.would_block = true;
    } else {
      out.error = errno_code(errno);
    }
    return out;
  }
  return out;
}

SendOutcome send_segmented(int fd, std::span<const std::span<const uint8_t>> datagrams, DatagramSys& sys) {
  SendOutcome out;
  std::array<iovec, kDatagramBatch> iov;
  std::array<mmsghdr, kDatagramBatch> msgs;
  std::array<SegmentControl, kDatagramBatch> control;
  std::array<Run, kDatagramBatch> runs;
  while (out.sent < datagrams.size()) {
    const std::span<const std::span<const uint8_t>> rest = datagrams.subspan(out.sent);
    size_t used = 0, count = 0;
    // Example: 64 datagrams of 1200 bytes become two messages, since 54 * 1200 = 64800 fits
    // kMaxSegmentedBytes and 55 * 1200 = 66000 does not. The runs are {0, 54} and {54, 10}.
    while (used < rest.size() && used < kDatagramBatch) {
      const size_t size = rest[used].size();
      size_t run = 1;
      // An empty datagram cannot be a segment size.
      while (size > 0 && used + run < rest.size() && used + run < kDatagramBatch && run < kMaxSegments &&
             rest[used + run].size() == size && (run + 1) * size <= kMaxSegmentedBytes)
        ++run;
      for (size_t i = 0; i < run; ++i) {
        iov[used + i].iov_base = const_cast<uint8_t*>(rest[used + i].data());
        iov[used + i].iov_len = size;
      }
      mmsghdr& m = msgs[count];
      std::memset(&m, 0, sizeof(mmsghdr));
      m.msg_hdr.msg_iov = &iov[used];
      m.msg_hdr.msg_iovlen = run;
      if (run > 1) {
        std::memset(&control[count], 0, sizeof(SegmentControl));
        m.msg_hdr.msg_control = control[count].room;
        // The length has to be set before CMSG_FIRSTHDR, which yields null when there is no room
        // for a header.
        m.msg_hdr.msg_controllen = sizeof(control[count].room);
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // Fits 16 bits: a run of two or more keeps 2 * size within 65000, so size is at most
        // 32500.
        const auto segment = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      runs[count] = Run{used, run};
      ++count;
      used += run;
    }
    const int n = sys.sendmmsg(fd, msgs.data(), static_cast<unsigned>(count));
    if (n > 0) {
      // With runs of 54 and 10, a result of 1 means that 54 datagrams went.
      for (size_t i = 0; i < std::min(static_cast<size_t>(n), count); ++i) out.sent += runs[i].count;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      out.would_block = true;
      return out;
    }
    // Saved first, because the calls below may change errno.
    const int e = errno;
    // sendmmsg reports an error only when its first message failed, so the error belongs to
    // runs[0].
    if (runs[0].count > 1) {
      // A kernel without segmentation says so once for all; a route that
      // cannot take it (a small MTU) refuses only this message.
      const bool kernel = e == ENOPROTOOPT || e == EOPNOTSUPP;
      if (kernel) sys.refuse_segmentation();
      if (kernel || e == EINVAL || e == EIO || e == EMSGSIZE) {
        // After a refusal by the kernel all that is left goes plain and the call ends. After a
        // refusal by the route only the first run does, and the loop tries segmentation again
        // behind it.
        const SendOutcome plain = send_each(fd, kernel ? rest : rest.first(runs[0].count), sys);
        out.sent += plain.sent;
        out.would_block = plain.would_block;
        out.error = plain.error;
        if (kernel || plain.would_block || plain.error) return out;
        continue;
      }
    }
    out.error = errno_code(e);
    return out;
  }
  return out;
}

}  // namespace


// One object for the whole process, so a refusal seen on one socket holds for the others that use
// it.
std::shared_ptr<DatagramSys> system_datagram_sys() {
  static const std::shared_ptr<DatagramSys> sys = std::make_shared<SystemDatagramSys>();
  return sys;
}

// Plain mode takes 64 slots of 1501 bytes, coalesced mode 16 slots of 64 KiB, 1 MiB in all.
RecvBatch::RecvBatch(bool coalesced)
    : coalesced_(coalesced),
      // One byte more than a datagram of ours, so that a longer one shows.
      slot_(coalesced ? kCoalescedRoom : kDatagramRoom + 1) {
  const size_t count = coalesced ? kCoalescedBatch : kDatagramBatch;
  storage_.resize(count * slot_);
  iov_.resize(count);
  msgs_.resize(count);
  control_.resize(count * kSegmentControlRoom);
  datagrams_.reserve(coalesced ? count * kMaxSegments : count);
}

// Fills the same slots again, so views handed out by the previous call no longer hold their data.
RecvBatch::Outcome RecvBatch::receive(int fd, DatagramSys& sys) {
  const size_t count = msgs_.size();
  for (size_t i = 0; i < count; ++i) {
    iov_[i].iov_base = storage_.data() + i * slot_;
    iov_[i].iov_len = slot_;
    // Rebuilt for each call, because the kernel writes lengths and flags back into the headers.
    std::memset(&msgs_[i], 0, sizeof(mmsghdr));
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    if (coalesced_) {
      msgs_[i].msg_hdr.msg_control = control_.data() + i * kSegmentControlRoom;
      msgs_[i].msg_hdr.msg_controllen = kSegmentControlRoom;
    }
  }
  datagrams_.clear();
  dropped_ = 0;
  Outcome out;
  int n;
  do {
    n = sys.recvmmsg(fd, msgs_.data(), static_cast<unsigned>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // An empty queue is no error: the outcome then has zero messages and no error code.
    if (errno != EAGAIN && errno != EWOULDBLOCK) out.error = errno_code(errno);
    return out;
  }
  out.messages = std::min(static_cast<size_t>(n), count);
  for (size_t i = 0; i < out.messages; ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    const size_t len = msgs_[i].msg_len;
    const uint8_t* base = storage_.data() + i * slot_;
    // A run's datagrams are `segment` bytes each, the last one maybe shorter.
    size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); coalesced_ && c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    // In plain mode a datagram of 1501 bytes or more fills its slot, so its length exceeds
    // kDatagramRoom. A whole run counts as one drop.
    if ((h.msg_flags & MSG_TRUNC) != 0 || len > slot_ || segment > kDatagramRoom) {
      ++dropped_;
      continue;
    }
    // An empty datagram is still delivered; the loop below would not emit it, and could not step
    // by zero.
    if (segment == 0) {
      datagrams_.emplace_back(base, 0);
      continue;
    }
    // Example: len 2500 with segment 1200 gives views of 1200, 1200 and 100 bytes.
    for (size_t at = 0; at < len; at += segment) datagrams_.emplace_back(base + at, std::min(segment, len - at));
  }
  return out;
}

SendOutcome send_datagrams(int fd, std::span<const std::span<const uint8_t>> datagrams, DatagramSys& sys) {
  return sys.segmentation() ? send_segmented(fd, datagrams, sys) : send_each(fd, datagrams, sys);
}

}  // namespace kcp_sys
