#include "server/terminal_service/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server::terminal_service {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::terminal_service"};

void poll_for(int fd, short events) {
  pollfd p{fd, events, 0};
  (void)::poll(&p, 1, static_cast<int>(kIdlePoll.count()));
}

}  // namespace

std::string Utf8Carry::feed(std::string_view read) {
  const bool had_pending = !pending_.empty();
  std::string data = std::exchange(pending_, std::string());
  data.append(read);
  const size_t split = kmr_common::utf8_complete_length(data);
  if (split == data.size()) return data;
  if (!had_pending && split > 0 && !kmr_common::is_valid_utf8(std::string_view(data).substr(0, split))) {
    return data;
  }
  pending_ = data.substr(split);
  data.resize(split);
  return data;
}

bool send_output(const ChunkSender& tx, std::string chunk, int32_t id, const std::atomic<bool>& closing) {
  bool waited = false;
  const auto give_up = [&] {
    if (!waited) {
      waited = true;
      KMR_LOG_TRACE(logger, "Terminal {} output channel full, reader paused", id);
    }
    return closing.load(std::memory_order_acquire);
  };
  switch (tx.send(chunk, give_up, kIdlePoll)) {
    case SendResult::kSent:
      if (waited) KMR_LOG_TRACE(logger, "Terminal {} output channel has room, reader resumed", id);
      return false;
    case SendResult::kFull:  // closing while it waited
      return true;
    case SendResult::kClosed:
      KMR_LOG_DEBUG(logger, "Terminal {} output channel disconnected", id);
      return true;
  }
  return true;
}

void terminal_reader_thread(UniqueFd reader, ChunkSender tx, std::shared_ptr<std::atomic<bool>> closing, int32_t id,
                            std::shared_ptr<std::atomic<bool>> done) {
  // One fixed buffer for every read.
  char buf[kReadSize];
  Utf8Carry carry;
  for (;;) {
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (closing->load(std::memory_order_acquire)) break;
      poll_for(reader.get(), POLLIN);
      continue;
    }
    // EIO is how the master reports that the shell's side has gone: the end.
    if (n < 0 && errno != EIO) {
      KMR_LOG_ERROR(logger, "Terminal {} read error: {}", id, std::strerror(errno));
      break;
    }
    if (n <= 0) {
      if (std::string rest = carry.finish(); !rest.empty()) (void)send_output(tx, std::move(rest), id, *closing);
      break;
    }
    if (closing->load(std::memory_order_acquire)) break;
    std::string out = carry.feed(std::string_view(buf, static_cast<size_t>(n)));
    if (out.empty()) continue;
    if (send_output(tx, std::move(out), id, *closing)) break;
  }
  KMR_LOG_DEBUG(logger, "Terminal {} reader thread exiting", id);
  reader.reset();
  tx = ChunkSender();
  done->store(true, std::memory_order_release);
}

void terminal_writer_thread(UniqueFd writer, ChunkReceiver rx, std::shared_ptr<std::atomic<bool>> closing, int32_t id,
                            std::shared_ptr<std::atomic<bool>> done) {
  bool failed = false;
  while (!failed) {
    auto chunk = rx->receive([] { return false; }, std::chrono::milliseconds(100));
    if (!chunk) break;
    size_t off = 0;
    while (off < chunk->size()) {
      const ssize_t n = ::write(writer.get(), chunk->data() + off, chunk->size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A shell that is being closed may never read again.
        if (closing->load(std::memory_order_acquire)) {
          failed = true;
          break;
        }
        poll_for(writer.get(), POLLOUT);
        continue;
      }
      if (closing->load(std::memory_order_acquire)) {
        KMR_LOG_DEBUG(logger, "Terminal {} write error: {}", id, std::strerror(errno));
      } else {
        KMR_LOG_ERROR(logger, "Terminal {} write error: {}", id, std::strerror(errno));
      }
      failed = true;
      break;
    }
    // A descriptor write has nothing buffered to flush.
  }
  KMR_LOG_DEBUG(logger, "Terminal {} writer thread exiting", id);
  writer.reset();
  rx.reset();
  done->store(true, std::memory_order_release);
}

PersistentTerminal::PersistentTerminal(int32_t terminal_id, std::shared_ptr<Reaper> reaper, ServiceClock& clock,
                                       size_t output_chunks)
    : id(terminal_id), reaper_(std::move(reaper)), clock_(&clock), output_chunks_(output_chunks) {}

PersistentTerminal::~PersistentTerminal() {
  std::lock_guard lk(mu);
  close();
}

kmr_common::Status PersistentTerminal::start(SpawnedShell shell, uint16_t r, uint16_t c) {
  auto in = make_chunk_channel(kChannelChunks, kInputQueueBytes);
  auto out = make_chunk_channel(output_chunks_, output_chunks_ * kOutputChunkMax);
  pair = std::move(shell.master);
  child = std::move(shell.child);
  pid = child && child->process_id() ? *child->process_id() : 0;
  rows = r;
  cols = c;
  input_tx = std::move(in.sender);
  output_rx = std::move(out.receiver);

  try {
    auto writer_done = std::make_shared<std::atomic<bool>>(false);
    writer_ = OwnedThread{std::thread(terminal_writer_thread, std::move(shell.writer), std::move(in.receiver),
                                      closing_, id, writer_done),
                          writer_done};
    reader_done_ = std::make_shared<std::atomic<bool>>(false);
    reader_ = OwnedThread{std::thread(terminal_reader_thread, std::move(shell.reader), std::move(out.sender), closing_,
                                      id, reader_done_),
                          reader_done_};
  } catch (const std::system_error& e) {
    return kmr_common::make_error(std::string("Failed to start the terminal threads: ") + e.what());
  }
  return kmr_common::ok_status();
}

void PersistentTerminal::close() {
  detach();
  closing_->store(true, std::memory_order_release);
  if (ChunkSender tx = std::exchange(input_tx, ChunkSender()); tx) {
    // Only tried: a shell that stopped reading must not hold up the caller,
    // who has the service's and this terminal's locks.
    switch (tx.try_send("\r\n")) {
      case SendResult::kSent: break;
      case SendResult::kFull: KMR_LOG_WARN(logger, "Failed to send final newline to the terminal: input queue full"); break;
      case SendResult::kClosed: KMR_LOG_WARN(logger, "Failed to send final newline to the terminal: channel closed"); break;
    }
  }
  output_rx.reset();
  if (reader_) reaper_->adopt(std::move(*std::exchange(reader_, std::nullopt)));
  if (writer_) reaper_->adopt(std::move(*std::exchange(writer_, std::nullopt)));
  if (child) {
    (void)child->kill();
    reaper_->add_to_reaper(std::move(child));
  }
}

void PersistentTerminal::send_input(std::string data) {
  ChunkSender tx;
  {
    std::lock_guard lk(mu);
    tx = input_tx;
  }
  if (!tx) return;
  switch (tx.try_send(std::move(data))) {
    case SendResult::kSent:
      break;
    case SendResult::kFull:
      // Kept in order up to the queue's bound; past it the peer's input is
      // dropped rather than holding up the connection's other messages.
      if (auto n = input_drops_.check(clock_->now())) {
        KMR_LOG_WARN(logger, "{}", kmr_common::config::with_occurrence_count(
                                       "Terminal " + std::to_string(id) + " input queue full, input dropped", *n));
      }
      break;
    case SendResult::kClosed:
      KMR_LOG_ERROR(logger, "Failed to send data to terminal {}: channel closed", id);
      break;
  }
}

}  // namespace marivolte::server::terminal_service
