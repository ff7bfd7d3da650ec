// Batched datagram I/O for the KCP I/O loop: one system call moves up to
// kDatagramBatch datagrams (recvmmsg / sendmmsg) instead of one, and a run of
// same-sized datagrams passes the stack as one (UDP GSO out, UDP GRO in).
//
// The calls never block (MSG_DONTWAIT): the I/O loop waits for readiness on
// its asio socket and then moves whatever is queued. The system calls sit
// behind DatagramSys so tests can make them short, full or failing.
// Values and plain functions; one I/O loop owns each RecvBatch.
#pragma once

#include <sys/socket.h>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kcp_sys {

// Datagrams per system call: a burst of a send window's segments in a few calls.
inline constexpr size_t kDatagramBatch = 64;
// Room per received datagram: the layer's largest (14 + mtu 1200) with room to
// spare. A longer one is not ours and is dropped.
inline constexpr size_t kDatagramRoom = 1500;
// Messages per receive call when runs arrive coalesced: each holds up to 64
// datagrams in a slot of 64 KiB, so a few messages move a window's burst.
inline constexpr size_t kCoalescedBatch = 16;
inline constexpr size_t kCoalescedRoom = 65536;

class DatagramSys {
 public:
  virtual ~DatagramSys() = default;
  // As the system calls of the same names (flags MSG_DONTWAIT), errno on -1.
  virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned count) = 0;
  virtual int sendmmsg(int fd, mmsghdr* msgs, unsigned count) = 0;
  // Whether a message may carry several datagrams of one size for the
  // kernel to cut (UDP_SEGMENT); off unless a backend says otherwise.
  virtual bool segmentation() const { return false; }
  // The kernel refused segmentation: from now on every datagram is a message.
  virtual void refuse_segmentation() {}
  // Asks the kernel to hand a run of one sender's same-sized datagrams over
  // as one message (UDP_GRO); false when it will not.
  virtual bool coalesce_received(int /*fd*/) { return false; }
};

std::shared_ptr<DatagramSys> system_datagram_sys();

// Received datagrams, taken from the socket's queue in one call.
class RecvBatch {
 public:
  // `coalesced`: the socket may hand over runs as one message (after
  // DatagramSys::coalesce_received said yes); each slot then has room for
  // the largest UDP payload.
  explicit RecvBatch(bool coalesced = false);
  struct Outcome {
    size_t messages = 0;  // messages taken from the socket
    boost::system::error_code error;  // of the call, when it took nothing
  };
  // Takes what is queued on the socket, up to the batch, without waiting.
  Outcome receive(int fd, DatagramSys& sys);
  // The datagrams of the last receive, in order, runs cut back into their
  // datagrams. Longer ones than kDatagramRoom are not ours and are left out.
  std::span<const std::span<const uint8_t>> datagrams() const { return datagrams_; }
  // Datagrams (or runs) of the last receive that were left out as too long.
  size_t dropped() const { return dropped_; }

 private:
  bool coalesced_;
  size_t slot_;
  std::vector<uint8_t> storage_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<uint8_t> control_;
  std::vector<std::span<const uint8_t>> datagrams_;
  size_t dropped_ = 0;
};

struct SendOutcome {
  size_t sent = 0;  // datagrams handed to the kernel, from the front
  bool would_block = false;
  boost::system::error_code error;  // of datagram `sent`, which did not go
};

// Sends the datagrams in order, each as one datagram, going on after short
// counts; stops when the socket is full (would_block) or at the first error.
// With segmentation, a run of datagrams of one size goes as one message that
// the kernel cuts into the same datagrams: one pass through the stack for the
// run instead of one per datagram. A kernel or route that refuses it gets
// the datagrams one message each.
SendOutcome send_datagrams(int fd, std::span<const std::span<const uint8_t>> datagrams, DatagramSys& sys);

}  // namespace kcp_sys
