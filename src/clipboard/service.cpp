#include "clipboard/service.hpp"

#include <algorithm>
#include <utility>

#include "clipboard/file_url.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"

namespace marivolte::clipboard {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::server::clipboard_service"};
}

std::chrono::milliseconds RunBackoff::after_failure(std::chrono::nanoseconds run_length) {
  if (run_length > std::chrono::seconds(1)) {
    last_ = std::chrono::milliseconds(30);
  } else {
    last_ = std::min(last_ * 2, std::chrono::milliseconds(1000));
  }
  return last_;
}

std::unique_ptr<ClipboardService> ClipboardService::create(std::string name, Deps deps) {
  std::unique_ptr<ClipboardService> s(new ClipboardService(std::move(name), deps));
  s->thread_ = std::thread([p = s.get()] { p->run_thread(); });
  return s;
}

ClipboardService::ClipboardService(std::string name, Deps deps) : name_(std::move(name)), deps_(deps) {
  if (deps_.clock == nullptr) deps_.clock = &kmr_common::config::process_clock();
}

ClipboardService::~ClipboardService() { join(); }

void ClipboardService::on_subscribe(server::connection::ConnInner conn) {
  {
    std::lock_guard lock(mu_);
    subscribers_.try_emplace(conn.id(), std::move(conn));
  }
  cv_.notify_all();
}

void ClipboardService::on_unsubscribe(int32_t conn_id) {
  {
    std::lock_guard lock(mu_);
    subscribers_.erase(conn_id);
  }
  cv_.notify_all();
}

bool ClipboardService::is_subed(int32_t conn_id) const {
  std::lock_guard lock(mu_);
  return subscribers_.contains(conn_id);
}

void ClipboardService::join() {
  {
    std::lock_guard lock(mu_);
    active_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::string> ClipboardService::get_option(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = options_.find(std::string(key));
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ClipboardService::set_option(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  std::optional<std::string> old;
  auto [it, fresh] = options_.try_emplace(std::string(key), std::string(value));
  if (!fresh) old = std::exchange(it->second, std::string(value));
  return old;
}

bool ClipboardService::ok() const {
  std::lock_guard lock(mu_);
  return active_ && !subscribers_.empty();
}

bool ClipboardService::active_with_subscribers() const { return active_ && !subscribers_.empty(); }

void ClipboardService::run_thread() {
  RunBackoff backoff;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!active_) {
      KMR_LOG_INFO(logger, "Service {} exit", name_);
      return;
    }
    const bool run = !subscribers_.empty();
    if (run) {
      lock.unlock();
      KMR_LOG_DEBUG(logger, "Enter {} service inner loop", name_);
      const auto started = deps_.clock->steady_now();
      kmr_common::Status s = run_body();
      lock.lock();
      if (s) {
        KMR_LOG_DEBUG(logger, "Exit {} service inner loop", name_);
      } else {
        KMR_LOG_ERROR(logger, "Error of {} service: {}", name_, s.error());
        const auto wait = backoff.after_failure(deps_.clock->steady_now() - started);
        cv_.wait_for(lock, wait, [&] { return !active_; });
      }
    }
    // Every pass ends with a short pause; an idle one is cut short by the
    // first subscription, and any by join().
    cv_.wait_for(lock, kServicePass, [&] { return !active_ || (!run && !subscribers_.empty()); });
  }
}

kmr_common::Status ClipboardService::run_body() {
  {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  deps_.listener->start_clipboard_listener(name_, [this](ListenerEvent e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  });
  for (;;) {
    std::unique_lock lock(mu_);
    if (!active_with_subscribers()) break;
    cv_.wait_for(lock, kEventWait, [&] { return !events_.empty() || !active_with_subscribers(); });
    if (events_.empty()) continue;
    const ListenerEvent e = events_.front();
    events_.pop_front();
    lock.unlock();
    if (e == ListenerEvent::Stopped) {
      KMR_LOG_DEBUG(logger, "Clipboard listener stopped");
      break;
    }
    on_change();
  }
  deps_.listener->stop_clipboard_listener(name_);
  return {};
}

void ClipboardService::on_change() {
  if (name_ == kClipboardService) {
    auto content = deps_.access->get_clipboard_content(false);
    if (!content) return;
    auto shared = std::make_shared<const kmr::Message>(std::move(content->message));
    std::lock_guard lock(mu_);
    for (const auto& [id, conn] : subscribers_) conn.send(shared);
    return;
  }
  auto urls = deps_.access->get_clipboard_file_urls();
  if (!urls || is_paste_temp_file_url(*urls)) return;
  std::vector<std::filesystem::path> paths;
  for (const std::string& u : *urls) {
    if (auto p = ::clipboard::path_of_file_url(u)) paths.emplace_back(*p);
  }
  if (auto s = deps_.files->serve_clipboard_file_list(paths); !s) {
    KMR_LOG_ERROR(logger, "Failed to sync clipboard files: {}", s.error());
    return;
  }
  deps_.channels->send_clip_file_to_all_channels(protocol::file_format_list());
}

}  // namespace marivolte::clipboard
