// PersistentTerminal: one shell on a pseudo-terminal with its two threads,
// and the thread bodies that link it to the master end.
//
// The reader thread moves the master's output into the bounded output
// channel; while the channel is full it waits (the polling pass drains it,
// and pauses while the attached peer is not reading), so the shell blocks on
// its own write and no output is lost. It never splits a UTF-8 character
// across chunks.
// The writer thread moves the peer's input from the input channel into the
// master. The channels are the only link between the threads and the
// terminal record; the threads never take the terminal's lock.
//
// Lifecycle: opened by the service's open action (terminal_service.hpp) →
// output polled every 30 ms by the attached connection's service thread →
// close(), by a close action, the end of its shell, the removal of its
// service, or the release of the last reference. close() waits for nothing:
// it only tries to queue the final CR LF, kills the shell and hands the
// shell and both threads to the Reaper.
//
// Threading: every field is guarded by `mu`; close() is called with it held
// (or from the destructor). `closing` is shared with the reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/config/log_throttle.hpp"
#include "server/services/service_clock.hpp"
#include "server/terminal_service/chunk_channel.hpp"
#include "server/terminal_service/output_buffer.hpp"
#include "server/terminal_service/pty.hpp"
#include "server/terminal_service/reaper.hpp"

namespace marivolte::server::terminal_service {

using services::ServiceClock;
using services::SteadyTime;

inline constexpr size_t kChannelChunks = 500;
inline constexpr size_t kReadSize = 4096;
// Input a peer may have queued for one shell that is not reading: a large
// paste fits, a flood of frames cannot grow the server without bound.
inline constexpr size_t kInputQueueBytes = 8 * 1024 * 1024;
// Output chunks are at most one read plus a held-back character.
inline constexpr size_t kOutputChunkMax = kReadSize + 3;
inline constexpr size_t kOutputQueueBytes = kChannelChunks * kOutputChunkMax;
inline constexpr uint8_t kResizeAttempts = 3;
inline constexpr auto kDropReportPeriod = std::chrono::seconds(5);
inline constexpr auto kIdlePoll = std::chrono::milliseconds(10);

enum class AttachKind { kDetached, kAttached, kReplay };
enum class ResizePhase { kIdle, kTempResize, kRestore };

class PersistentTerminal {
 public:
  // `output_chunks`: the chunks its output channel holds (fewer only in a
  // test, which then fills it with less output).
  PersistentTerminal(int32_t id, std::shared_ptr<Reaper> reaper, ServiceClock& clock,
                     size_t output_chunks = kChannelChunks);
  ~PersistentTerminal();
  PersistentTerminal(const PersistentTerminal&) = delete;
  PersistentTerminal& operator=(const PersistentTerminal&) = delete;

  // Starts both threads on a spawned shell (the open action).
  kmr_common::Status start(SpawnedShell shell, uint16_t rows, uint16_t cols);
  // Shuts the terminal down; safe to call again. `mu` is held by the caller.
  void close();
  // Queues input for the shell without waiting; a full queue drops it with a
  // throttled line. `mu` is not held: the sender is taken under it.
  void send_input(std::string data);
  // The reader has stopped (end of file, read error, or closing).
  bool reader_finished() const { return reader_done_ && reader_done_->load(std::memory_order_acquire); }

  std::mutex mu;
  const int32_t id;
  ChunkSender input_tx;
  ChunkReceiver output_rx;
  OutputBuffer output;
  AttachKind attach_state = AttachKind::kAttached;
  std::string replay;  // kReplay's bytes
  ResizePhase resize_phase = ResizePhase::kIdle;
  uint8_t resize_attempts_left = 0;
  std::unique_ptr<PtyMaster> pair;
  std::unique_ptr<ChildProcess> child;
  uint32_t pid = 0;
  uint16_t rows = 0, cols = 0;
  bool exited = false;
  // When the pass first saw the shell's exit or the end of its output.
  std::optional<SteadyTime> end_seen;

  void detach() {
    attach_state = AttachKind::kDetached;
    replay.clear();
  }

 private:
  std::shared_ptr<Reaper> reaper_;
  ServiceClock* clock_;
  size_t output_chunks_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> reader_done_;
  std::optional<OwnedThread> reader_, writer_;
  kmr_common::config::LogThrottle input_drops_{kDropReportPeriod};
};

// Holds back the bytes of a character that a read cut off, so that no
// output chunk ends inside a character. Output that is not text passes
// through unsplit.
class Utf8Carry {
 public:
  // The bytes to hand over now (possibly empty).
  std::string feed(std::string_view read);
  // What is held back, at the end of the output.
  std::string finish() { return std::exchange(pending_, std::string()); }
  size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

// Hands one chunk to the output channel, waiting while it is full; true:
// stop reading (the channel is gone, or `closing` was set while it waited).
bool send_output(const ChunkSender& tx, std::string chunk, int32_t id, const std::atomic<bool>& closing);

// Thread bodies. `done` is set as the last step.
void terminal_reader_thread(UniqueFd reader, ChunkSender tx, std::shared_ptr<std::atomic<bool>> closing, int32_t id,
                            std::shared_ptr<std::atomic<bool>> done);
void terminal_writer_thread(UniqueFd writer, ChunkReceiver rx, std::shared_ptr<std::atomic<bool>> closing, int32_t id,
                            std::shared_ptr<std::atomic<bool>> done);

}  // namespace marivolte::server::terminal_service
