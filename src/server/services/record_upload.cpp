#include "server/services/record_upload.hpp"

#include <atomic>
#include <optional>

#include "common/api_url.hpp"
#include "kmr_common/config/config.hpp"
#include "kmrs_http/record_uploader.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_service"};

namespace {

std::atomic<bool> g_upload_records = false;

std::string_view kind_name(variz::record::RecordEvent::Kind k) {
  using K = variz::record::RecordEvent::Kind;
  switch (k) {
    case K::FileStarted: return "FileStarted";
    case K::FramesWritten: return "FramesWritten";
    case K::FileFinished: return "FileFinished";
    case K::FileRemoved: return "FileRemoved";
  }
  return "?";
}

}  // namespace

bool RecordUploader::enabled() { return g_upload_records.load(); }

struct RecordUploadWorker::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<variz::record::RecordEvent> events;
  bool open = true;
  bool warned_full = false;

  void push(variz::record::RecordEvent e) {
    {
      std::lock_guard lk(mu);
      if (!open) return;  // the worker is gone: the event is dropped
      using K = variz::record::RecordEvent::Kind;
      if (e.kind == K::FramesWritten && !events.empty() && events.back().kind == K::FramesWritten) return;
      if (events.size() >= kMaxWaitingRecordEvents) {
        if (!std::exchange(warned_full, true)) KMR_LOG_WARN(logger, "record upload falls behind: events dropped");
        return;
      }
      events.push_back(std::move(e));
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      open = false;
    }
    cv.notify_one();
  }
};

namespace {

// Closes the channel when the last copy of the sender goes.
struct SendingEnd {
  std::shared_ptr<RecordUploadWorker::Channel> channel;
  ~SendingEnd() { channel->close(); }
};

}  // namespace

std::unique_ptr<RecordUploadWorker> RecordUploadWorker::start(Handler on_event, std::function<void()> on_stop) {
  std::unique_ptr<RecordUploadWorker> w(new RecordUploadWorker());
  w->channel_ = std::make_shared<Channel>();
  auto end = std::make_shared<SendingEnd>();
  end->channel = w->channel_;
  w->sending_end_ = end;
  w->unused_end_ = std::move(end);
  w->thread_ = std::thread([p = w.get(), on_event = std::move(on_event), on_stop = std::move(on_stop)] {
    p->run(on_event, on_stop);
  });
  return w;
}

RecordUploadWorker::~RecordUploadWorker() {
  unused_end_.reset();
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

variz::record::RecordEventSender RecordUploadWorker::sender() {
  std::shared_ptr<void> end = unused_end_ ? std::move(unused_end_) : sending_end_.lock();
  if (!end) return [](variz::record::RecordEvent) {};  // closed already: events go nowhere
  auto* channel = static_cast<SendingEnd*>(end.get())->channel.get();
  return [end = std::move(end), channel](variz::record::RecordEvent e) { channel->push(std::move(e)); };
}

void RecordUploadWorker::run(const Handler& on_event, const std::function<void()>& on_stop) {
  std::unique_lock lk(channel_->mu);
  while (true) {
    channel_->cv.wait(lk, [&] { return !channel_->events.empty() || !channel_->open; });
    if (channel_->events.empty()) break;  // closed and drained
    auto e = std::move(channel_->events.front());
    channel_->events.pop_front();
    lk.unlock();
    if (on_event) on_event(e);
    lk.lock();
  }
  lk.unlock();
  if (on_stop) on_stop();
}

std::unique_ptr<RecordUploadWorker> start_record_upload_worker() {
  auto uploader = std::make_shared<std::optional<kmrs_http::RecordUploader>>();
  return RecordUploadWorker::start(
      [uploader](const variz::record::RecordEvent& e) {
        using K = variz::record::RecordEvent::Kind;
        if (!*uploader) {
          using kmr_common::config::Config;
          uploader->emplace(kmrs_http::RecordUploader::for_api_server(common::get_api_server(
              Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"))));
        }
        KMR_LOG_DEBUG(logger, "record upload event: {} {}", kind_name(e.kind), e.path);
        switch (e.kind) {
          case K::FileStarted: (*uploader)->on_new_file(e.path); break;
          case K::FramesWritten: (*uploader)->on_data_written(); break;
          case K::FileFinished: (*uploader)->on_file_finished(); break;
          case K::FileRemoved: (*uploader)->on_file_removed(); break;
        }
      },
      [] { KMR_LOG_TRACE(logger, "upload thread stop: the recorder's channel closed"); });
}

}  // namespace marivolte::server::services
