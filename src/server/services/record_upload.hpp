// The recording upload worker of the video service: when recordings are
// uploaded (`RecordUploader`), each recorder of incoming connections gets the
// sending end of a new channel whose other end a worker thread of its own
// reads, event by event, until the channel closes. What the worker does with
// an event is its handler's business; the product's handler uploads the
// recording to the API server.
//
// Lifecycle: start → the recorder sends through sender() copies → the last
// copy dropped closes the channel → the worker drains what waits and ends.
// The destructor closes the channel too and joins the thread, so the owner
// drops the recorder (its last events) first.
// Threading: senders on any thread, never blocking; the handler runs on the
// worker's thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "variz/record/recorder.hpp"

namespace marivolte::server::services {

// Whether recordings are uploaded, process-wide. Off: nothing uploads them here.
struct RecordUploader {
  static bool enabled();
};

// Events a worker lets wait. A run of "the file grew" events is kept as one,
// so only a flood of new files could fill it; the newest event is then dropped.
inline constexpr size_t kMaxWaitingRecordEvents = 1024;

class RecordUploadWorker {
 public:
  using Handler = std::function<void(const variz::record::RecordEvent&)>;
  // `on_stop` runs on the worker's thread once the channel is closed and drained.
  static std::unique_ptr<RecordUploadWorker> start(Handler on_event, std::function<void()> on_stop = nullptr);
  ~RecordUploadWorker();
  RecordUploadWorker(const RecordUploadWorker&) = delete;
  RecordUploadWorker& operator=(const RecordUploadWorker&) = delete;

  // The sending end, for the recorder's context; copies share it, and the
  // channel closes when the last copy is dropped.
  variz::record::RecordEventSender sender();

  struct Channel;

 private:
  RecordUploadWorker() = default;
  void run(const Handler& on_event, const std::function<void()>& on_stop);

  std::shared_ptr<Channel> channel_;
  std::weak_ptr<void> sending_end_;
  std::shared_ptr<void> unused_end_;  // held until sender() hands it out
  std::thread thread_;
};

// The product's worker: it uploads each recording to the API server named by
// "api-server" (else derived from "custom-rendezvous-server"), making its
// client on its own thread at the first event.
std::unique_ptr<RecordUploadWorker> start_record_upload_worker();

}  // namespace marivolte::server::services
