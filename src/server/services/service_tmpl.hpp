// ServiceTmpl: the generic server service. A named publisher with one thread,
// live subscribers, subscribers still waiting for their snapshot, free-form
// string options, and one of two loops: `repeat` (a periodic callback with a
// state value) or `run` (an event-loop callback that loops itself and asks to
// start over by failing, with a back-off between failed passes).
//
// A ServiceTmpl is a cheap handle to one shared record. Handles made by
// `create` and their copies own the service: when the last of them goes, the
// thread is stopped and joined. The loop and the callbacks get a handle that
// does not own, so the service thread never keeps itself alive and never ends
// up joining itself.
//
// Subscriber kinds: ConnInner, or CursorSubscriber (which keeps a per-
// connection cache of cursor shapes). Each needs `id()` and `send(shared)`.
//
// Threading: every operation may be called from any thread and takes the
// record's read-write lock for its duration; sends to subscribers happen under
// the write lock and only push onto the connections' queues, which count their
// bytes (backlogged()).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kmr_common/base/result.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/media.hpp"
#include "server/connection/conn_inner.hpp"
#include "server/service.hpp"
#include "server/services/service_clock.hpp"

namespace marivolte::server::services {

using connection::ConnInner;
using connection::SharedMessage;
using kmr_common::Status;

inline constexpr auto kEventLoopPause = std::chrono::milliseconds(30);
inline constexpr auto kFirstBackoff = std::chrono::milliseconds(30);
inline constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
// A failure later than this into its pass counts as a fresh start of the back-off.
inline constexpr auto kBackoffResetAfter = std::chrono::seconds(1);
inline constexpr auto kRepeatErrorPause = std::chrono::seconds(1);

// The back-off after a failed pass that began `pass_length` before it failed.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::nanoseconds pass_length);

const kmr_common::log::Logger& service_logger();

template <class Sub>
class SnapshotScope;

template <class Sub>
class ServiceTmpl final : public Service {
 public:
  using SnapshotFn = std::function<Status(SnapshotScope<Sub>&)>;

  static ServiceTmpl create(std::string name, bool need_snapshot, ServiceClock& clock = real_service_clock()) {
    auto rec = std::make_shared<Record>();
    rec->name = std::move(name);
    rec->need_snapshot = need_snapshot;
    rec->clock = &clock;
    rec->self = rec;
    return ServiceTmpl(rec, std::make_shared<Owner>(rec));
  }

  // ---- Service ----
  std::string name() const override {
    std::shared_lock lk(rec_->mu);
    return rec_->name;
  }
  void on_subscribe(ConnInner conn) override {
    {
      std::unique_lock lk(rec_->mu);
      const int32_t id = conn.id();
      if (rec_->subscribers.contains(id)) return;
      auto& target = rec_->need_snapshot ? rec_->new_subscribers : rec_->subscribers;
      target.insert_or_assign(id, Sub(std::move(conn)));
      rec_->joined_since_tick = true;
      rec_->spawn_if_waiting();
    }
    rec_->wake();
  }
  void on_unsubscribe(int32_t conn_id) override {
    std::unique_lock lk(rec_->mu);
    if (rec_->subscribers.erase(conn_id) == 0) rec_->new_subscribers.erase(conn_id);
  }
  bool is_subed(int32_t conn_id) const override {
    {
      std::shared_lock lk(rec_->mu);
      if (rec_->subscribers.contains(conn_id)) return true;
    }
    std::shared_lock lk(rec_->mu);
    return rec_->new_subscribers.contains(conn_id);
  }
  void join() override { rec_->stop_and_join(); }
  std::optional<std::string> get_option(std::string_view key) const override {
    std::shared_lock lk(rec_->mu);
    auto it = rec_->options.find(key);
    if (it == rec_->options.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> set_option(std::string_view key, std::string_view value) override {
    std::unique_lock lk(rec_->mu);
    std::optional<std::string> old;
    auto it = rec_->options.find(key);
    if (it != rec_->options.end()) {
      old = std::exchange(it->second, std::string(value));
    } else {
      rec_->options.emplace(std::string(key), std::string(value));
    }
    return old;
  }
  bool ok() const override {
    std::shared_lock lk(rec_->mu);
    return rec_->active && (!rec_->subscribers.empty() || !rec_->new_subscribers.empty());
  }

  // ---- For the service's own code ----
  bool active() const {
    std::shared_lock lk(rec_->mu);
    return rec_->active;
  }
  bool has_subscribes() const {
    std::shared_lock lk(rec_->mu);
    return !rec_->subscribers.empty() || !rec_->new_subscribers.empty();
  }
  ServiceClock& clock() const { return *rec_->clock; }
  // True once after any subscription; a viewer that came and went between
  // two ticks still counts as having been there.
  bool take_joined() {
    std::unique_lock lk(rec_->mu);
    return std::exchange(rec_->joined_since_tick, false);
  }

  // A live subscriber has too much queued (ConnInner::backlogged): a
  // producer that can wait holds its output.
  bool backlogged() const { return rec_->any_backlogged(); }

  void send(kmr::Message msg) { send_shared(std::make_shared<const kmr::Message>(std::move(msg))); }
  void send_shared(const SharedMessage& msg) { rec_->send_to(rec_->subscribers, msg); }
  // To the live subscribers whose id passes `to`.
  void send_shared_if(const SharedMessage& msg, const std::function<bool(int32_t)>& to) {
    std::unique_lock lk(rec_->mu);
    for (auto& [id, sub] : rec_->subscribers) {
      if (to(id)) sub.send(msg);
    }
  }
  // The ids of the live subscribers the frame was handed to.
  std::set<int32_t> send_video_frame(kmr::Message msg) {
    const auto shared = std::make_shared<const kmr::Message>(std::move(msg));
    std::set<int32_t> ids;
    std::unique_lock lk(rec_->mu);
    for (auto& [id, sub] : rec_->subscribers) {
      sub.send(shared);
      ids.insert(id);
    }
    return ids;
  }
  // Calls fn when subscribers wait for their snapshot; they are live once it
  // returns, also when it failed.
  Status snapshot(const SnapshotFn& fn) {
    std::string name;
    {
      std::shared_lock lk(rec_->mu);
      if (rec_->new_subscribers.empty()) return kmr_common::ok_status();
      name = rec_->name;
    }
    KMR_LOG_INFO(service_logger(), "Call snapshot of {} service", name);
    SnapshotScope<Sub> scope(rec_);
    return fn(scope);
  }

  // Starts the periodic loop: fn(handle, state) every `period` while anyone
  // is subscribed; after a time without subscribers the state becomes
  // `after_reset` and `on_reset` (when given) runs on the loop's thread.
  template <class State>
  Status repeat(std::chrono::nanoseconds period, std::function<Status(ServiceTmpl&, State&)> fn,
                State after_reset = State{}, std::function<void()> on_reset = {}) {
    return start([period, fn = std::move(fn), after_reset, on_reset = std::move(on_reset)](ServiceTmpl self) {
      State state{};
      bool had_subscribers = false;
      ServiceClock& clk = self.clock();
      while (self.active()) {
        const uint64_t wakes = self.wakes();
        const SteadyTime began = clk.now();
        if (self.take_joined()) had_subscribers = true;
        if (self.has_subscribes()) {
          if (auto st = fn(self, state); !st) {
            KMR_LOG_ERROR(service_logger(), "Error of {} service: {}", self.name(), st.error());
            clk.sleep_for(kRepeatErrorPause);
          }
          had_subscribers = true;
        } else if (had_subscribers) {
          state = after_reset;
          if (on_reset) on_reset();
          had_subscribers = false;
        } else {
          self.idle(wakes, period);
          continue;
        }
        const auto spent = clk.now() - began;
        if (spent < period) clk.sleep_for(period - spent);
      }
    });
  }

  // Starts the event loop: fn(handle) is one pass; a failed pass is followed
  // by the back-off (doubling up to 1 s while passes fail quickly).
  Status run(std::function<Status(ServiceTmpl&)> fn) {
    return start([fn = std::move(fn)](ServiceTmpl self) {
      auto backoff = kFirstBackoff;
      ServiceClock& clk = self.clock();
      while (self.active()) {
        const uint64_t wakes = self.wakes();
        if (!self.has_subscribes()) {
          self.idle(wakes, kEventLoopPause);
          continue;
        }
        {
          const std::string name = self.name();
          KMR_LOG_DEBUG(service_logger(), "Enter {} service inner loop", name);
          const SteadyTime began = clk.now();
          if (auto st = fn(self); !st) {
            KMR_LOG_ERROR(service_logger(), "Error of {} service: {}", name, st.error());
            backoff = next_backoff(backoff, clk.now() - began);
            clk.sleep_for(backoff);
          } else {
            KMR_LOG_DEBUG(service_logger(), "Exit {} service inner loop", name);
          }
        }
        clk.sleep_for(kEventLoopPause);
      }
    });
  }

  // Subscriptions and the stop so far; `idle` waits for the next one. An idle
  // server's loops would otherwise wake every period to find nobody.
  uint64_t wakes() const {
    std::lock_guard lk(rec_->wake_mu);
    return rec_->wakes;
  }
  void idle(uint64_t seen, std::chrono::nanoseconds pause) {
    std::unique_lock lk(rec_->wake_mu);
    rec_->clock->idle(rec_->wake_cv, lk, pause, [&] { return rec_->wakes != seen; });
  }

  // A handle that does not keep the service alive (what the loop holds).
  ServiceTmpl unowned() const { return ServiceTmpl(rec_, nullptr); }

 private:
  friend class SnapshotScope<Sub>;

  struct Record {
    std::shared_mutex mu;
    std::string name;
    std::map<int32_t, Sub> subscribers;
    std::map<int32_t, Sub> new_subscribers;
    std::map<std::string, std::string, std::less<>> options;
    std::thread thread;
    std::thread::id thread_id;
    // The loop given to repeat/run, kept until the first subscriber: an idle
    // server holds no thread (nor its stack and arena) per service.
    std::function<void(ServiceTmpl)> waiting_loop;
    std::string failure;  // what ended the thread abnormally
    bool active = true;
    bool need_snapshot = false;
    bool joined_since_tick = false;
    ServiceClock* clock = nullptr;
    // Never taken while `mu` is held by the same thread.
    std::mutex wake_mu;
    std::condition_variable wake_cv;
    uint64_t wakes = 0;

    void wake() {
      {
        std::lock_guard lk(wake_mu);
        ++wakes;
      }
      wake_cv.notify_all();
    }

    ~Record() {
      // Only reached joinable when the service thread itself dropped the last
      // owner and is now finishing: it cannot join itself.
      if (thread.joinable()) thread.detach();
    }

    // Whether a live subscriber has too much queued; takes `mu`.
    bool any_backlogged() {
      std::shared_lock lk(mu);
      for (const auto& [id, sub] : subscribers) {
        if constexpr (requires { sub.backlogged(); }) {
          if (sub.backlogged()) return true;
        }
      }
      return false;
    }
    // Hands msg to every subscriber of `to` (one of the two maps); takes `mu`.
    void send_to(std::map<int32_t, Sub>& to, const SharedMessage& msg) {
      std::unique_lock lk(mu);
      for (auto& [id, sub] : to) sub.send(msg);
    }

    // Under `mu`.
    void spawn_if_waiting() {
      if (!waiting_loop || !active) return;
      auto loop = std::move(waiting_loop);
      waiting_loop = nullptr;
      thread = std::thread([rec = self.lock(), loop = std::move(loop)]() mutable {
        ServiceTmpl me(rec, nullptr);
        try {
          loop(me);
        } catch (const std::exception& e) {
          std::unique_lock lk2(rec->mu);
          rec->failure = e.what();
        }
        KMR_LOG_INFO(service_logger(), "Service {} exit", me.name());
      });
      thread_id = thread.get_id();
    }
    std::weak_ptr<Record> self;

    void stop_and_join() {
      std::thread t;
      {
        std::unique_lock lk(mu);
        active = false;
        waiting_loop = nullptr;
      }
      wake();
      {
        std::unique_lock lk(mu);
        // A service stopping itself only ends its loop; its owner joins it.
        if (thread.joinable() && thread_id != std::this_thread::get_id()) t = std::move(thread);
      }
      if (!t.joinable()) return;
      t.join();
      std::shared_lock lk(mu);
      if (!failure.empty()) {
        KMR_LOG_ERROR(service_logger(), "Failed to join thread for service {}, {}", name, failure);
      }
    }
  };

  // The owners' share: the last owning handle stops and joins the thread.
  struct Owner {
    explicit Owner(std::shared_ptr<Record> r) : rec(std::move(r)) {}
    ~Owner() { rec->stop_and_join(); }
    std::shared_ptr<Record> rec;
  };

  ServiceTmpl(std::shared_ptr<Record> rec, std::shared_ptr<Owner> owner)
      : rec_(std::move(rec)), owner_(std::move(owner)) {}

  // The thread starts with the first subscription (at once when one came
  // already); the loops only work while someone is subscribed.
  template <class Loop>
  Status start(Loop loop) {
    std::unique_lock lk(rec_->mu);
    if (rec_->thread.joinable() || rec_->waiting_loop) {
      return kmr_common::make_error("service " + rec_->name + " already has a thread");
    }
    if (!rec_->active) return kmr_common::make_error("service " + rec_->name + " was stopped");
    rec_->waiting_loop = std::move(loop);
    if (rec_->joined_since_tick || !rec_->subscribers.empty() || !rec_->new_subscribers.empty()) {
      rec_->spawn_if_waiting();
    }
    return kmr_common::ok_status();
  }

  std::shared_ptr<Record> rec_;
  std::shared_ptr<Owner> owner_;
};

// What a snapshot callback gets: sends reach the waiting subscribers only;
// its end makes them live.
template <class Sub>
class SnapshotScope {
 public:
  SnapshotScope(const SnapshotScope&) = delete;
  SnapshotScope& operator=(const SnapshotScope&) = delete;
  ~SnapshotScope() {
    std::unique_lock lk(rec_->mu);
    for (auto& [id, sub] : rec_->new_subscribers) rec_->subscribers.insert_or_assign(id, std::move(sub));
    rec_->new_subscribers.clear();
  }
  // A live subscriber has too much queued (ConnInner::backlogged): a
  // producer that can wait holds its output.
  bool backlogged() const { return rec_->any_backlogged(); }

  void send(kmr::Message msg) { send_shared(std::make_shared<const kmr::Message>(std::move(msg))); }
  void send_shared(const SharedMessage& msg) { rec_->send_to(rec_->new_subscribers, msg); }
  // Whether live subscribers exist beside the waiting ones.
  bool has_subscribes() const {
    std::shared_lock lk(rec_->mu);
    return !rec_->subscribers.empty();
  }

 private:
  friend class ServiceTmpl<Sub>;
  using Record = typename ServiceTmpl<Sub>::Record;
  explicit SnapshotScope(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}
  std::shared_ptr<Record> rec_;
};

// A ConnInner that sends each cursor shape once and its id afterwards.
class CursorSubscriber {
 public:
  explicit CursorSubscriber(ConnInner conn) : conn_(std::move(conn)) {}
  int32_t id() const { return conn_.id(); }
  void send(const SharedMessage& msg);

 private:
  ConnInner conn_;
  protocol::CursorShapesSent sent_;
};

// ConnInner sends as it is; the template calls send on a shared message.
using ConnService = ServiceTmpl<ConnInner>;
using CursorService = ServiceTmpl<CursorSubscriber>;

}  // namespace marivolte::server::services
