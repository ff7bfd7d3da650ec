#include "server/connection/workers.hpp"

#include <sodium.h>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::connection {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

std::atomic<int64_t> g_last_key_input_ms{0};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void input_loop(BlockingChannel<InputItem>& channel, InputInjector& inj, const kmr_common::config::Clock& clock) {
  inj.set_event_marker(kInjectedEventMarker);
  inj.recreate_event_source();
  for (;;) {
    bool closed = false;
    auto item = channel.receive_for(InputThread::kIdleWait, closed);
    if (!item) {
      if (closed) break;
      continue;
    }
    std::visit(Overloaded{
                   [&](MouseInput& m) { inj.mouse(m); },
                   [&](KeyInput& k) {
                     k.event.press = false;
                     const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         clock.system_now().time_since_epoch())
                                         .count();
                     g_last_key_input_ms.store(ms < 0 ? 0 : ms, std::memory_order_release);
                     if (k.press) {
                       // A press is a down and an up.
                       k.event.down = true;
                       inj.key(k.event);
                       k.event.down = false;
                     }
                     inj.key(k.event);
                     // Typed text may be a password (remote OS login).
                     if (k.event.has_seq() && !k.event.seq().empty()) {
                       sodium_memzero(const_cast<char*>(k.event.seq().data()), k.event.seq().size());
                     }
                   },
                   [&](PointerInput& p) { inj.pointer(p); },
               },
               *item);
  }
  KMR_LOG_DEBUG(logger, "Input thread exited");
}

}  // namespace

InputTimes& InputTimes::global() {
  static InputTimes times;
  return times;
}

int64_t last_key_input_ms() { return g_last_key_input_ms.load(std::memory_order_acquire); }

InputThread::InputThread(std::shared_ptr<InputInjector> injector, const kmr_common::config::Clock& clock)
    : channel_(std::make_shared<BlockingChannel<InputItem>>()) {
  thread_ = std::thread([ch = channel_, inj = std::move(injector), &clock] { input_loop(*ch, *inj, clock); });
}

InputThread::~InputThread() { stop(); }

void InputThread::stop() {
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

KeepAwakeThread::KeepAwakeThread(std::unique_ptr<WakeLock> lock, std::function<bool()> option)
    : lock_(std::move(lock)),
      option_(std::move(option)),
      channel_(std::make_shared<BlockingChannel<std::pair<size_t, size_t>>>()) {
  thread_ = std::thread([this] { run(); });
}

KeepAwakeThread::~KeepAwakeThread() {
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

void KeepAwakeThread::send(size_t connections, size_t displays) {
  std::lock_guard lock(mu_);
  if (channel_->send({connections, displays})) ++sent_;
}

std::optional<bool> KeepAwakeThread::applied_option() const {
  std::lock_guard lock(mu_);
  return applied_;
}

void KeepAwakeThread::flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = sent_;
  cv_.wait(lock, [&] { return handled_ >= target; });
}

void KeepAwakeThread::run() {
  bool held = false;
  bool held_display = false;  // the requirement of the held lock
  for (;;) {
    bool closed = false;
    auto pair = channel_->receive_for(std::chrono::hours(1), closed);
    if (!pair) {
      if (closed) break;
      continue;
    }
    const bool on = option_();
    {
      std::lock_guard lock(mu_);
      applied_ = on;
    }
    const auto [n, d] = *pair;
    if (n == 0 || !on) {
      if (held) {
        lock_->release();
        held = false;
        KMR_LOG_INFO(logger, "drop wakelock");
      }
    } else {
      const bool display = d != 0;
      if (!held) {
        if (auto st = lock_->take(display); st.ok()) {
          held = true;
          held_display = display;
        } else {
          KMR_LOG_WARN(logger, "{}", st.error());
        }
      } else if (held_display != display) {
        KMR_LOG_INFO(logger, "set wakelock display to {}", display);
        if (auto st = lock_->set_display(display); st.ok()) {
          held_display = display;
        } else {
          KMR_LOG_ERROR(logger, "failed to set wakelock display to {}: {}", display, st.error());
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      ++handled_;
    }
    cv_.notify_all();
  }
  if (held) lock_->release();
}

}  // namespace marivolte::server::connection
