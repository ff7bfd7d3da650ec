#include "ui_interface/link.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::ui_interface {

namespace asio = boost::asio;
namespace data = ipc::data;
using ipc::Data;
using kmr_common::config::Config;

static const kmr_common::log::Logger logger{"vuzadozedid::ui_interface"};

namespace {

constexpr uint64_t kPeriodMs = 1000;
constexpr uint64_t kConnectTimeoutMs = 1000;

struct Tick {};

// Loop-local state that survives reconnects.
struct LoopState {
  int64_t mouse_time = 0;
  uint64_t video_conn_count = 0;
};

void handle_answer(const Data& d, const LinkDeps& deps, LoopState& st) {
  if (auto* m = std::get_if<data::MouseMoveTime>(&d)) {
    st.mouse_time = m->value;
    deps.records->set_mouse_time(m->value);
  } else if (auto* o = std::get_if<data::OnlineStatus>(&d)) {
    if (!o->value) return;
    const int64_t x = std::min<int64_t>(o->value->first, 1);
    deps.records->set_status(LinkStatus{static_cast<int32_t>(x), st.mouse_time, st.video_conn_count});
  } else if (auto* c = std::get_if<data::Config>(&d)) {
    if (c->name == "temporary-password" && c->value) deps.records->set_temporary_password(*c->value);
    if (c->name == "nothing-to-capture" && c->value) deps.records->set_nothing_to_capture(*c->value == "Y");
  } else if (auto* opts = std::get_if<data::Options>(&d)) {
    if (opts->value) deps.cache->store_synced(*opts->value);
  } else if (auto* n = std::get_if<data::VideoConnCount>(&d)) {
    if (n->value) st.video_conn_count = *n->value;
  } else if (auto* r = std::get_if<data::ControlPermissionsRemoteModify>(&d)) {
    deps.records->set_remote_modify(r->value);
  }
}

bool cancelled(const asio::cancellation_state& st) { return st.cancelled() != asio::cancellation_type::none; }

// Shared by one connected period and its ticker, which may end after it.
struct TickState {
  explicit TickState(const asio::any_io_executor& ex) : wake(ex) {}
  bool pending = false;
  bool stopped = false;
  asio::steady_timer wake;
  asio::cancellation_signal stop;
};

// Raises a tick at once and then every period; a tick not yet handled is not doubled.
asio::awaitable<void> ticker(kmr_common::Timers* timers, std::shared_ptr<TickState> ts) {
  while (true) {
    if (ts->stopped) co_return;
    if (!ts->pending) {
      ts->pending = true;
      ts->wake.cancel();
    }
    co_await timers->wait(kPeriodMs);
  }
}

asio::awaitable<void> wait_for_tick(std::shared_ptr<TickState> ts, bool& ticked) {
  while (!ts->pending) {
    ts->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await ts->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return;
  }
  ts->pending = false;
  ticked = true;
}

// A frame that arrives as the wait is cancelled is kept, not dropped.
asio::awaitable<void> next_frame(ipc::IpcConnection& c, std::optional<kmr_common::Result<std::optional<Data>>>& out) {
  out.emplace(co_await c.next());
}

// One connected period; returns when the connection fails.
asio::awaitable<void> serve(ipc::IpcConnection& c, const LinkDeps& deps, LoopState& st) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto ts = std::make_shared<TickState>(ex);
  asio::co_spawn(ex, ticker(deps.timers, ts), asio::bind_cancellation_slot(ts->stop.slot(), asio::detached));
  struct StopTicks {
    TickState& ts;
    ~StopTicks() {
      ts.stopped = true;
      ts.stop.emit(asio::cancellation_type::terminal);
    }
  } stop_guard{*ts};

  static const Data kRequests[] = {Data{data::OnlineStatus{}},
                                   Data{data::Options{}},
                                   Data{data::Config{"id", std::nullopt}},
                                   Data{data::Config{"temporary-password", std::nullopt}},
                                   Data{data::Config{"nothing-to-capture", std::nullopt}},
                                   Data{data::VideoConnCount{}},
                                   Data{data::ControlPermissionsRemoteModify{}}};
  while (true) {
    std::optional<kmr_common::Result<std::optional<Data>>> frame;
    std::optional<Data> queued;
    bool ticked = false;
    const auto first = co_await (next_frame(c, frame) || deps.queue->next_into(queued) || wait_for_tick(ts, ticked));
    // A read cut short by another source fails with the cancellation; that is no end.
    if (frame && first.index() != 0 && !frame->ok()) frame.reset();
    if (frame) {
      if (!frame->ok()) {
        KMR_LOG_ERROR(logger, "ipc connection closed: {}", frame->error());
        if (deps.started_as_cm && deps.terminate_app) deps.terminate_app();
        co_return;
      }
      if (**frame) handle_answer(***frame, deps, st);
    }
    if (queued) {
      if (auto s = co_await c.send(*queued); !s.ok()) log_tolerated(s.error());
    }
    if (ticked) {
      // A failed send shows itself as the read error.
      for (const Data& d : kRequests) (void)co_await c.send(d);
    }
  }
}

}  // namespace

LinkStatus LinkRecords::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}
void LinkRecords::set_status(LinkStatus s) {
  std::lock_guard lock(status_mu_);
  status_ = s;
}
void LinkRecords::set_mouse_time(int64_t t) {
  std::lock_guard lock(status_mu_);
  status_.mouse_time = t;
}
std::string LinkRecords::temporary_password() const {
  std::lock_guard lock(password_mu_);
  return temporary_password_;
}
void LinkRecords::set_temporary_password(std::string p) {
  std::lock_guard lock(password_mu_);
  temporary_password_ = std::move(p);
}
std::optional<bool> LinkRecords::remote_modify() const {
  std::lock_guard lock(modify_mu_);
  return remote_modify_;
}
void LinkRecords::set_remote_modify(std::optional<bool> v) {
  std::lock_guard lock(modify_mu_);
  remote_modify_ = v;
}

void LinkQueue::push(Data d) {
  std::shared_ptr<asio::steady_timer> w;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(d));
    w = std::move(waiter_);
  }
  // The timer belongs to the link's runtime: it is woken there.
  if (w) asio::post(w->get_executor(), [w] { w->cancel(); });
}

asio::awaitable<void> LinkQueue::next_into(std::optional<Data>& out) {
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        if (waiter_ == t) waiter_.reset();
        co_return;
      }
      waiter_ = t;
    }
    t->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) {
      std::lock_guard lock(mu_);
      if (waiter_ == t) waiter_.reset();
      co_return;
    }
  }
}

asio::awaitable<void> start_ipc_client_for_main(LinkDeps deps) {
  LoopState st;
  while (true) {
    auto c = co_await ipc::connect(kConnectTimeoutMs, "");
    if (c.ok()) co_await serve(*c, deps, st);
    deps.records->set_status(LinkStatus{-1, st.mouse_time, st.video_conn_count});
    deps.records->set_nothing_to_capture(false);
    co_await deps.timers->wait(kPeriodMs);
  }
}

std::string connect_status_json(const LinkStatus& s, bool nothing_to_capture) {
  nlohmann::ordered_json j;
  j["status_num"] = s.status_num;
  j["mouse_time"] = s.mouse_time;
  j["video_conn_count"] = s.video_conn_count;
  if (nothing_to_capture) j["nothing_to_capture"] = true;
  return j.dump();
}

namespace {

std::mutex g_terminate_mu;
std::function<void()> g_terminate;

void terminate_app_hook() {
  std::function<void()> f;
  {
    std::lock_guard lock(g_terminate_mu);
    f = g_terminate;
  }
  if (f) return f();
  KMR_LOG_INFO(logger, "the background server is gone; ending the connection manager");
  std::_Exit(0);
}

// The process's queue; its first use starts the link.
LinkQueue& link_sender() {
  static LinkQueue* queue = [] {
    auto* q = new LinkQueue;  // lives as long as the process: the queue never closes
    const bool cm = started_as_cm();
    const bool spawned = common::spawn_owned_thread([q, cm] {
      asio::io_context ctx;
      LinkDeps deps;
      deps.cache = &option_cache();
      deps.records = &link_records();
      deps.queue = q;
      deps.timers = &kmr_common::steady_timers();
      deps.started_as_cm = cm;
      deps.terminate_app = terminate_app_hook;
      asio::co_spawn(ctx, start_ipc_client_for_main(deps), asio::detached);
      std::stop_callback stop(common::owned_threads_stop_token(), [&ctx] { ctx.stop(); });
      ctx.run();
    });
    if (!spawned) {
      KMR_LOG_ERROR(logger, "failed to spawn thread");
      std::abort();
    }
    return q;
  }();
  return *queue;
}

}  // namespace

LinkRecords& link_records() {
  static LinkRecords r;
  return r;
}

void set_link_terminate_app(std::function<void()> f) {
  std::lock_guard lock(g_terminate_mu);
  g_terminate = std::move(f);
}

namespace {
std::atomic<bool> g_marked_cm{false};
}

void set_started_as_cm() { g_marked_cm = true; }

bool started_as_cm() {
  static const bool cm = [] {
    const auto args = common::process_args();
    return !args.empty() && args[0] == "--cm";
  }();
  return cm || g_marked_cm.load();
}

void main_check_connect_status() { (void)link_sender(); }

std::string main_get_connect_status() {
  return connect_status_json(link_records().status(), link_records().nothing_to_capture());
}

void main_check_mouse_time() { link_sender().push(Data{data::MouseMoveTime{0}}); }

double main_get_mouse_time() { return static_cast<double>(link_records().status().mouse_time); }

std::string main_get_temporary_password() { return link_records().temporary_password(); }

void main_update_temporary_password() {
  if (auto r = ipc::set_config("temporary-password", ""); !r.ok()) log_tolerated(r.error());
}

bool main_set_permanent_password_with_result(const std::string& password) {
  if (kmr_common::config::is_disable_change_permanent_password()) return false;
  auto r = ipc::set_permanent_password_with_result(password);
  if (!r.ok()) {
    KMR_LOG_WARN(logger, "Failed to set permanent password via IPC: {}", r.error());
    return false;
  }
  return *r;
}

std::string main_get_unlock_pin() {
  auto r = ipc::get_config("unlock-pin");
  if (r.ok() && *r) {
    (void)Config::set_unlock_pin(**r);
    return **r;
  }
  return Config::get_unlock_pin();
}

void send_to_cm(const Data& d) {
  ipc::block_on([](Data msg) -> asio::awaitable<int> {
    auto c = co_await ipc::connect(kConnectTimeoutMs, "_cm");
    if (c.ok()) (void)co_await c->send(msg);
    co_return 0;
  }(d));
}

}  // namespace marivolte::ui_interface
