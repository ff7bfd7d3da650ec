// Batched datagram I/O for the KCP I/O loop: one system call moves up to
// kDatagramBatch datagrams (recvmmsg / sendmmsg) instead of one.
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
// spare. A longer one arrives truncated and is dropped.
inline constexpr size_t kDatagramRoom = 1500;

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
};

std::shared_ptr<DatagramSys> system_datagram_sys();

// Received datagrams: the first comes from the loop's own asio receive
// (which waits for readiness), the rest of the queue from one recvmmsg.
class RecvBatch {
 public:
  RecvBatch();
  struct Outcome {
    size_t count = 0;  // datagrams held, the first included
    boost::system::error_code error;  // of the recvmmsg, after the first
  };
  // Room for the first datagram; one byte more than kDatagramRoom so a
  // longer datagram shows.
  std::span<uint8_t> first_slot();
  // Takes the first datagram (n bytes in first_slot) and whatever else is
  // queued on the socket, without waiting.
  Outcome receive_more(size_t first_len, int fd, DatagramSys& sys);
  // The i-th datagram, as far as it fitted.
  std::span<const uint8_t> datagram(size_t i) const;
  // It was longer than kDatagramRoom: the tail is lost.
  bool truncated(size_t i) const;

 private:
  static constexpr size_t kSlot = kDatagramRoom + 1;
  std::vector<uint8_t> storage_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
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
