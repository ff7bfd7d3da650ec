#include "kcp-sys/async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace kcp_sys {
namespace {

class AsioTimerToken final : public TimerToken {
 public:
  AsioTimerToken(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::steady_timer> timer)
      : strand_(std::move(strand)), timer_(std::move(timer)) {}
  void cancel() override {
    // The timer is only touched on its strand.
    asio::post(strand_, [t = timer_] { t->cancel(); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::shared_ptr<TimerToken> SystemTimerClock::schedule(SteadyTime at, asio::any_io_executor ex,
                                                       std::function<void()> fn) {
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand, at);
  asio::post(strand, [timer, fn = std::move(fn)]() mutable {
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  });
  return std::make_shared<AsioTimerToken>(std::move(strand), std::move(timer));
}

std::shared_ptr<TimerClock> system_timer_clock() {
  static const std::shared_ptr<TimerClock> clock = std::make_shared<SystemTimerClock>();
  return clock;
}

struct Notify::Waiter {
  std::mutex mu;
  std::function<void(bool)> fn;
  asio::any_io_executor ex;
  std::shared_ptr<TimerToken> timer;
  bool done = false;

  void complete(bool notified) {
    std::function<void(bool)> f;
    std::shared_ptr<TimerToken> t;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      f = std::move(fn);
      t = std::move(timer);
    }
    if (t && notified) t->cancel();
    asio::post(ex, [f = std::move(f), notified] { f(notified); });
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

// The live notifications of one execution context. A coroutine suspended in
// wait() is owned by its waiter, not by the context's queue, so the context's
// shutdown would never destroy it; when that frame holds the owner of the
// Notify, nothing would ever free either. The service drops those waiters when
// the context shuts down, as the context does with its own pending handlers.
struct Notify::Registry {
  std::mutex mu;
  bool shut_down = false;
  std::vector<Notify*> live;
};

namespace {

class NotifyService final : public asio::execution_context::service {
 public:
  using key_type = NotifyService;
  static inline asio::execution_context::id id;

  explicit NotifyService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<Notify::Registry>()) {}
  const std::shared_ptr<Notify::Registry>& registry() const { return registry_; }

 private:
  void shutdown() override {
    // Dropping a waiter can destroy frames that destroy other notifications,
    // which then unregister: work on a copy, one notification at a time.
    for (;;) {
      Notify* n = nullptr;
      {
        std::lock_guard lock(registry_->mu);
        registry_->shut_down = true;
        if (registry_->live.empty()) return;
        n = registry_->live.back();
        registry_->live.pop_back();
      }
      n->drop_waiters();
    }
  }

  std::shared_ptr<Notify::Registry> registry_;
};

std::shared_ptr<Notify::Registry> registry_of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<NotifyService>(ctx).registry();
}

}  // namespace

Notify::Notify(Runtime rt) : rt_(std::move(rt)), registry_(registry_of(rt_.ex)) {
  if (!registry_) return;
  std::lock_guard lock(registry_->mu);
  if (!registry_->shut_down) registry_->live.push_back(this);
}

Notify::~Notify() {
  if (registry_) {
    std::lock_guard lock(registry_->mu);
    std::erase(registry_->live, this);
  }
  // Waiters still registered belong to loops that are being torn down; wake
  // them so their frames can finish.
  notify_all();
}

void Notify::drop_waiters() {
  std::vector<std::shared_ptr<Waiter>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(waiters_);
  }
  for (auto& w : dropped) {
    std::function<void(bool)> f;
    std::shared_ptr<TimerToken> t;
    {
      std::lock_guard lock(w->mu);
      if (w->done) continue;
      w->done = true;
      f = std::move(w->fn);
      t = std::move(w->timer);
    }
    if (t) t->cancel();
    // f goes out of scope here, destroying the handler outside every lock.
  }
}

void Notify::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->complete(true);
}

void Notify::when_notified(uint64_t seen, std::optional<SteadyTime> deadline, asio::any_io_executor ex,
                           std::function<void(bool)> fn) {
  auto w = std::make_shared<Waiter>();
  w->ex = std::move(ex);
  w->fn = std::move(fn);
  bool notified;
  {
    std::lock_guard lock(mu_);
    if (gen_.load() != seen) {
      notified = true;
    } else if (deadline && *deadline <= rt_.now()) {
      notified = false;
    } else {
      std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& x) { return x->finished(); });
      waiters_.push_back(w);
      if (deadline) {
        std::weak_ptr<Waiter> weak = w;
        auto token = rt_.clock->schedule(*deadline, rt_.ex, [weak] {
          if (auto s = weak.lock()) s->complete(false);
        });
        std::lock_guard wl(w->mu);
        if (!w->done) w->timer = std::move(token);
      }
      return;
    }
  }
  w->complete(notified);
}

asio::awaitable<bool> Notify::wait(uint64_t seen, std::optional<SteadyTime> deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, seen, deadline](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler, rt_.ex);
        auto h = std::make_shared<ResultHandlerImpl<bool, decltype(handler)>>(std::move(handler));
        when_notified(seen, deadline, std::move(ex), [h](bool notified) { h->call(notified); });
      },
      asio::use_awaitable);
}

}  // namespace kcp_sys
