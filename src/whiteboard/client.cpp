#include "whiteboard/client.hpp"

#include <utility>

#include "kmr_common/log/log.hpp"

namespace marivolte::whiteboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::whiteboard::client"};

ipc::Data message(Outgoing o) { return ipc::data::Whiteboard{std::move(o.key), std::move(o.event)}; }

}  // namespace

Client::Client(Env env)
    : env_(std::move(env)), table_(env_.clock ? *env_.clock : kmr_common::config::process_clock()) {}

Client::~Client() {
  stopping_ = true;
  {
    std::lock_guard lk(slot_mu_);
    if (sender_) sender_->cv.notify_all();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    stop_cv_.notify_all();
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
}

void Client::spawn(std::function<void()> body) {
  std::lock_guard lk(threads_mu_);
  if (stopping_) return;
  threads_.emplace_back(std::move(body));
}

bool Client::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(threads_mu_);
  return !stop_cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

bool Client::sender_set() {
  std::lock_guard lk(slot_mu_);
  return sender_ != nullptr;
}

void Client::queue(Outgoing o) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(slot_mu_);
    q = sender_;
  }
  if (!q) return;  // no loop holds a link: dropped
  std::lock_guard lk(q->mu);
  q->items.push_back(std::move(o));
  q->cv.notify_one();
}

void Client::register_client(const std::string& key) {
  table_.add(key);
  spawn([this] { loop(); });
}

void Client::unregister_client(const std::string& key) {
  const size_t left = table_.remove(key);
  queue(Outgoing{key, ipc::Unit<"Clear">{}});
  if (left == 0) spawn([this] { delayed_exit(); });
}

void Client::handle_input(const std::string& key, ipc::CustomEvent event) {
  for (auto& o : table_.on_input(key, std::move(event))) queue(std::move(o));
}

void Client::loop() {
  std::unique_ptr<Link> link;
  auto q = std::make_shared<Queue>();
  {
    std::lock_guard start(start_mu_);
    if (sender_set()) {
      KMR_LOG_WARN(logger, "Whiteboard already started");
      return;
    }
    auto opened = env_.open ? env_.open() : kmr_common::Result<std::unique_ptr<Link>>(kmr_common::make_error("none stream"));
    if (!opened.ok() || !*opened) {
      KMR_LOG_DEBUG(logger, "whiteboard client: {}", opened.ok() ? std::string("none stream") : opened.error());
      return;
    }
    link = std::move(opened).value();
    std::lock_guard slot(slot_mu_);
    sender_ = q;
  }
  if (env_.on_started) env_.on_started();
  auto send = [&](Outgoing o) {
    if (auto st = link->send(message(std::move(o))); !st.ok()) KMR_LOG_DEBUG(logger, "whiteboard send: {}", st.error());
  };
  // A fixed schedule: a busy peer's sends never hold back the others' flush.
  auto next_tick = std::chrono::steady_clock::now() + env_.tick;
  for (;;) {
    std::optional<Outgoing> item;
    {
      std::unique_lock lk(q->mu);
      q->cv.wait_until(lk, next_tick, [&] { return !q->items.empty() || stopping_; });
      if (!q->items.empty()) {
        item = std::move(q->items.front());
        q->items.pop_front();
      }
    }
    if (stopping_) break;
    if (item) {
      if (std::holds_alternative<ipc::Unit<"Exit">>(item->event)) {
        send(Outgoing{"", ipc::Unit<"Exit">{}});
        break;
      }
      send(std::move(*item));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += env_.tick;  // missed ticks are skipped
    for (auto& o : table_.flush()) send(std::move(o));
  }
  std::lock_guard slot(slot_mu_);
  if (sender_ == q) sender_.reset();
}

void Client::delayed_exit() {
  // Start-ups wait for this: one started meanwhile would find the ending
  // loop's sender and end as "already started", or reach the leaving overlay.
  std::lock_guard start(start_mu_);
  std::shared_ptr<Queue> mine;
  {
    std::lock_guard slot(slot_mu_);
    mine = sender_;
  }
  if (mine) {
    std::lock_guard lk(mine->mu);
    mine->items.push_back(Outgoing{"", ipc::Unit<"Exit">{}});
    mine->cv.notify_one();
  }
  if (!wait_for(env_.exit_delay)) return;
  std::lock_guard slot(slot_mu_);
  if (mine && sender_ == mine) sender_.reset();
}

}  // namespace marivolte::whiteboard
