#include "clipboard/listener.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::clipboard {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::clipboard::clipboard_listener"};
}

ClipboardListener::ClipboardListener(platform::Pasteboard& pasteboard, std::chrono::milliseconds poll)
    : pasteboard_(pasteboard), poll_(poll) {}

ClipboardListener::~ClipboardListener() {
  std::unique_lock lock(mu_);
  stop_thread(lock);
}

void ClipboardListener::start_clipboard_listener(const std::string& name, Sink sink) {
  KMR_LOG_INFO(logger, "Subscribe clipboard listener: {}", name);
  std::unique_lock lock(mu_);
  {
    std::lock_guard subs(subs_mu_);
    subscribers_[name] = std::move(sink);
  }
  if (!thread_.joinable()) {
    KMR_LOG_INFO(logger, "Start clipboard listener thread");
    stop_ = std::make_shared<bool>(false);
    // Read before returning: every change after the subscription is seen.
    const uint64_t now = pasteboard_.change_count();
    thread_ = std::thread([this, stop = stop_, now] { run(stop, now); });
  }
  {
    std::lock_guard subs(subs_mu_);
    listening_ = true;
  }
  subs_cv_.notify_all();
  KMR_LOG_INFO(logger, "Clipboard listener subscribed: {}", name);
}

void ClipboardListener::stop_clipboard_listener(const std::string& name) {
  KMR_LOG_INFO(logger, "Unsubscribe clipboard listener: {}", name);
  std::unique_lock lock(mu_);
  bool empty;
  {
    std::lock_guard subs(subs_mu_);
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      it->second(ListenerEvent::Stopped);
      subscribers_.erase(it);
    }
    empty = subscribers_.empty();
  }
  if (empty) stop_thread(lock);
  KMR_LOG_INFO(logger, "Clipboard listener unsubscribed: {}", name);
}

void ClipboardListener::stop_thread(std::unique_lock<std::mutex>& lock) {
  if (!thread_.joinable()) return;
  KMR_LOG_INFO(logger, "Stop clipboard listener thread");
  {
    std::lock_guard subs(subs_mu_);
    listening_ = false;
  }
  *stop_ = true;
  cv_.notify_all();
  std::thread t = std::move(thread_);
  lock.unlock();
  t.join();
  lock.lock();
  KMR_LOG_INFO(logger, "Clipboard listener thread stopped");
}

bool ClipboardListener::wait_subscribed(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(subs_mu_);
  return subs_cv_.wait_for(lock, timeout, [&] { return listening_ && subscribers_.contains(name); });
}

bool ClipboardListener::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void ClipboardListener::run(const std::shared_ptr<bool>& stop, uint64_t previous) {
  KMR_LOG_DEBUG(logger, "Clipboard listener started");
  std::unique_lock lock(mu_);
  while (!*stop) {
    lock.unlock();
    const uint64_t count = pasteboard_.change_count();
    const bool changed = count != previous;
    if (changed) {
      previous = count;
      ++changes_;
      std::lock_guard subs(subs_mu_);
      for (auto& [name, sink] : subscribers_) sink(ListenerEvent::Changed);
    }
    lock.lock();
    // After a change the counter is checked again at once.
    if (!changed) cv_.wait_for(lock, poll_, [&] { return *stop; });
  }
  KMR_LOG_DEBUG(logger, "Clipboard listener stopped");
}

}  // namespace marivolte::clipboard
