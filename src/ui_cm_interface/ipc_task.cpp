// The "_cm" listener, the life of one accepted connection, one run of its
// event loop, and the read-job pump.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

#include "ipc/server.hpp"
#include "server/connection/hand_off.hpp"
#include "kmr_common/log/log.hpp"
#include "ui_cm_interface/connection_manager.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_cm_interface {
namespace {

namespace asio = boost::asio;
namespace bfs = ::base::fs;
namespace data = ipc::data;
using namespace asio::experimental::awaitable_operators;

const kmr_common::log::Logger logger{"vuzadozedid::ui_cm_interface"};

// The pump's two rates: idle while no read job runs, fast while one does.
constexpr uint64_t kPumpIdleMs = 30000;
constexpr uint64_t kPumpFastMs = 5;

// Unbuffered: a tick waits in its sender until the loop takes it.
using TickQueue = asio::experimental::channel<void(boost::system::error_code)>;
using server::connection::end_hand_off;
using server::connection::make_hand_off;

// The pump timer: a task that waits `first`, then `period` after each tick,
// and leaves at most one tick waiting. The next wait starts only after a
// tick was delivered, so two ticks are never closer than one period (what the
// paced interval guards against). Replacing it cancels the old task.
class PumpTimer {
 public:
  PumpTimer(asio::any_io_executor ex, kmr_common::Timers& timers, uint64_t first_ms, uint64_t period_ms)
      : ticks_(std::make_shared<TickQueue>(ex, 0)), cancel_(std::make_shared<asio::cancellation_signal>()) {
    // The task keeps the signal alive: its slot is used until the task ends.
    asio::co_spawn(ex, run(ticks_, cancel_, timers, first_ms, period_ms),
                   asio::bind_cancellation_slot(cancel_->slot(), asio::detached));
  }
  ~PumpTimer() { stop(); }
  PumpTimer(PumpTimer&&) = default;
  PumpTimer& operator=(PumpTimer&& o) noexcept {
    if (this != &o) {
      stop();
      ticks_ = std::move(o.ticks_);
      cancel_ = std::move(o.cancel_);
    }
    return *this;
  }
  std::shared_ptr<TickQueue> ticks() const { return ticks_; }

 private:
  void stop() {
    if (ticks_) ticks_->close();
    if (cancel_) cancel_->emit(asio::cancellation_type::all);
  }
  static asio::awaitable<void> run(std::shared_ptr<TickQueue> q, std::shared_ptr<asio::cancellation_signal> keep,
                                   kmr_common::Timers& timers, uint64_t first_ms, uint64_t period_ms) {
    (void)keep;
    uint64_t wait = first_ms;
    for (;;) {
      if (wait > 0) co_await timers.wait(wait);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none || !q->is_open()) co_return;
      auto [ec] = co_await q->async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      wait = period_ms;
    }
  }
  std::shared_ptr<TickQueue> ticks_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
};

std::shared_ptr<LogQueue> make_log_queue(const asio::any_io_executor& ex) {
  return std::make_shared<LogQueue>(ex, std::numeric_limits<size_t>::max());
}

// Each wait keeps what it got, also when another wait won the race: the
// race waits for every branch to finish, and nothing taken is lost.
asio::awaitable<void> keep_next(ipc::IpcConnection& c, std::optional<kmr_common::Result<std::optional<ipc::Data>>>& out) {
  out.emplace(co_await c.next());
}
asio::awaitable<void> keep_data(DataQueue& q, std::optional<ipc::Data>& out) {
  auto [ec, d] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) out.emplace(std::move(d));
}
asio::awaitable<void> keep_log(LogQueue& q, std::optional<std::string>& out) {
  auto [ec, s] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) out.emplace(std::move(s));
}
asio::awaitable<void> keep_tick(TickQueue& q, bool& out) {
  auto [ec] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
  out = !ec;
}

void queue_or_log_error(DataQueue& q, ipc::Data d, std::string_view what) {
  if (!queue_data(q, std::move(d))) KMR_LOG_ERROR(logger, "error sending {} via IPC: channel closed", what);
}

// One pass over the read jobs (files sent from here to the peer).
asio::awaitable<void> pump_read_jobs(ConnectionManager& cm, CmIpcTask& task, bfs::BlockingPool& pool) {
  std::vector<int32_t> finished;
  for (bfs::TransferJob& job : task.read_jobs) {
    if (job.is_last_job) continue;
    const auto fail = [&](const std::string& err) {
      finished.push_back(job.id);
      queue_or_log_error(*task.tx, ipc::Data{data::FileReadError{job.id, job.file_num, err, task.conn_id}},
                         "FileReadError");
    };
    auto open_op = job.open_data_stream(pool);
    auto opened = co_await std::move(open_op);
    if (!opened.ok()) {
      fail(opened.error());
      continue;
    }
    if (!*opened && job.transfer_job_type == bfs::FileType::Generic && job.enable_overwrite_detection &&
        !job.file_confirmed && !job.file_is_waiting) {
      auto digest_op = job.current_file_digest(pool);
      auto digest = co_await std::move(digest_op);
      if (!digest.ok()) {
        fail(digest.error());
        continue;
      }
      job.file_is_waiting = true;
      queue_or_log_error(*task.tx,
                         ipc::Data{data::FileDigestFromCM{job.id, job.file_num, digest->first, digest->second,
                                                          job.is_resume, task.conn_id}},
                         "FileDigestFromCM");
    }
    auto read_op = job.read_next_block(pool);
    auto block = co_await std::move(read_op);
    if (!block.ok()) {
      fail(block.error());
      continue;
    }
    if (block->has_value()) {
      auto& b = **block;
      queue_or_log_error(*task.tx,
                         ipc::Data{data::FileBlockFromCM{b.id, b.file_num, b.compressed, task.conn_id, std::move(b.data)}},
                         "FileBlockFromCM");
      continue;
    }
    if (job.enable_overwrite_detection && (job.file_confirmed || job.file_is_waiting)) continue;
    finished.push_back(job.id);
    if (auto skipped = job.skip_state_text()) {
      queue_or_log_error(*task.tx, ipc::Data{data::FileReadError{job.id, job.file_num, *skipped, task.conn_id}},
                         "FileReadError");
    } else {
      queue_or_log_error(*task.tx, ipc::Data{data::FileReadDone{job.id, job.file_num, task.conn_id}},
                         "FileReadDone");
    }
  }
  for (int32_t id : finished) (void)bfs::remove_job(id, task.read_jobs);
  push_cm_event(cm.front_end(), session_events::cm_file_transfer_log, {{"transfer", bfs::serialize_transfer_jobs(task.read_jobs)}});
}

// Under the write lock: the voice-call flags of the connection's client.
void set_voice_call(ConnectionManagerState& state, CmFrontEnd* ui, int32_t id, bool in_call, bool incoming);

}  // namespace

asio::awaitable<void> ConnectionManager::start_ipc_server(bfs::BlockingPool& pool,
                                                          std::function<void(ipc::Listener&)> on_listening) {
  auto l = co_await ipc::new_listener("_cm");
  if (!l.ok()) {
    KMR_LOG_ERROR(logger, "Failed to start cm ipc server: {}", l.error());
    terminate_app();
    co_return;
  }
  if (on_listening) on_listening(*l);
  ipc::ConnectionHandler serve = [this, &pool](ipc::IpcConnection c) -> asio::awaitable<void> {
    KMR_LOG_DEBUG(logger, "Got new connection");
    co_await run_ipc_connection(std::move(c), pool);
  };
  co_await ipc::accept_connections(*l, "_cm", std::move(serve), "Couldn't get cm client: ", timers());
  terminate_app();
}

asio::awaitable<void> ConnectionManager::run_ipc_connection(ipc::IpcConnection stream, bfs::BlockingPool& pool) {
  KMR_LOG_DEBUG(logger, "ipc task begin");
  auto ex = co_await asio::this_coro::executor;
  CmIpcTask task(std::move(stream), make_data_queue(ex));
  task.rx = make_hand_off<DataQueue>(ex);
  asio::co_spawn(ex, server::connection::pump(task.tx, task.rx), asio::detached);
  while (task.running) co_await ipc_handler_loop(task, pool);
  // Queued from now on: the sender learns that nobody reads any more.
  task.tx->close();
  end_hand_off(*task.rx);
  if (task.conn_id > 0) {
    state_.write([&](auto& m) {
      auto it = m.find(task.conn_id);
      if (it == m.end()) return;
      if (task.close) {
        m.erase(it);
      } else {
        it->second.disconnected = true;
      }
    });
    cm_push_on_client_remove(front_end(), task.conn_id, task.close);
  }
  KMR_LOG_DEBUG(logger, "ipc task end");
}

namespace {

void set_voice_call(ConnectionManagerState& state, CmFrontEnd* ui, int32_t id, bool in_call, bool incoming) {
  state.write([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.in_voice_call = in_call;
    it->second.incoming_voice_call = incoming;
    cm_push_voice_call_state(ui, it->second);
  });
}

}  // namespace

asio::awaitable<void> ConnectionManager::ipc_handler_loop(CmIpcTask& task, bfs::BlockingPool& pool) {
  task.running = false;
  auto ex = co_await asio::this_coro::executor;
  std::vector<bfs::TransferJob>& write_jobs = task.write_jobs;
  PumpTimer pump_timer(ex, timers(), kPumpIdleMs, kPumpIdleMs);
  auto log = make_log_queue(ex);
  auto log_rx = make_hand_off<LogQueue>(ex);
  asio::co_spawn(ex, server::connection::pump(log, log_rx), asio::detached);
  struct EndLog {
    std::shared_ptr<LogQueue> q, h;
    ~EndLog() {
      q->close();
      end_hand_off(*h);
    }
  } end_log{log, log_rx};

  // A message of the server connection; false ends the run.
  auto on_message = [&](ipc::Data d) -> asio::awaitable<bool> {
    if (auto* l = std::get_if<data::Login>(&d)) {
      KMR_LOG_DEBUG(logger, "conn_id: {}", l->id);
      add_connection(*l, task.tx);
      task.conn_id = l->id;
      task.running = true;
      co_return false;
    }
    if (auto* c = std::get_if<data::ChatMessage>(&d)) {
      cm_push_chat(front_end(), task.conn_id, c->text);
    } else if (auto* sp = std::get_if<data::SwitchPermission>(&d)) {
      if (sp->name == "privacy_mode") {
        auto snapshot = state_.write([&](auto& m) -> std::optional<Client> {
          auto it = m.find(task.conn_id);
          if (it == m.end()) return std::nullopt;
          it->second.privacy_mode = sp->enabled;
          return it->second;
        });
        if (snapshot) cm_push_add_connection(front_end(), *snapshot);
      }
    } else if (auto* t = std::get_if<data::ClickTime>(&d)) {
      set_last_click_time(t->value);
    } else if (std::holds_alternative<data::Close>(d)) {
      KMR_LOG_INFO(logger, "cm ipc connection closed from connection request");
      co_return false;
    } else if (auto* f = std::get_if<data::FS>(&d)) {
      auto op = handle_fs(std::move(f->value), write_jobs, task.read_jobs, *task.tx, log.get(), pool);
      co_await std::move(op);
      if (!task.read_jobs.empty()) pump_timer = PumpTimer(ex, timers(), 0, kPumpFastMs);
      push_cm_event(front_end(), session_events::cm_file_transfer_log, {{"transfer", bfs::serialize_transfer_jobs(write_jobs)}});
    } else if (auto* th = std::get_if<data::Theme>(&d)) {
      push_cm_event(front_end(), "theme", {{"dark", th->value}});
    } else if (auto* lang = std::get_if<data::Language>(&d)) {
      if (env_.set_local_option) env_.set_local_option("lang", lang->value);
      push_cm_event(front_end(), "language", {});
    } else if (std::holds_alternative<data::Disconnected>(d)) {
      task.close = false;
      KMR_LOG_INFO(logger, "cm ipc connection disconnect");
      co_return false;
    } else if (auto* ps = std::get_if<data::DataPortableService>(&d)) {
      if (auto* e = std::get_if<ipc::portable::CmShowElevation>(&ps->value)) show_elevation(e->value);
    } else if (std::holds_alternative<data::VoiceCallIncoming>(d)) {
      set_voice_call(state_, front_end(), task.conn_id, false, true);
    } else if (std::holds_alternative<data::StartVoiceCall>(d)) {
      set_voice_call(state_, front_end(), task.conn_id, true, false);
    } else if (std::holds_alternative<data::CloseVoiceCall>(d)) {
      set_voice_call(state_, front_end(), task.conn_id, false, false);
    } else if (auto* fl = std::get_if<data::FileTransferLog>(&d)) {
      push_cm_event(front_end(), session_events::cm_file_transfer_log, {{fl->kind, fl->json}});
    }
    co_return true;
  };

  // Something queued for the server connection; false ends the run.
  auto on_outgoing = [&](ipc::Data d) -> asio::awaitable<bool> {
    if (std::holds_alternative<data::FileBlockFromCM>(d)) {
      // The stream writes it as two frames: the JSON without the bytes, then the bytes.
      if (auto s = co_await task.stream.send(d); !s.ok()) {
        KMR_LOG_ERROR(logger, "error sending FileBlockFromCM metadata: {}", s.error());
        co_return false;
      }
      co_return true;
    }
    if (auto s = co_await task.stream.send(d); !s.ok()) {
      KMR_LOG_ERROR(logger, "error encountered in IPC task, quitting: {}", s.error());
      co_return false;
    }
    if (std::holds_alternative<data::Authorize>(d)) {
      task.running = true;
      co_return false;
    }
    co_return true;
  };

  for (;;) {
    // Read in the previous run: handled before anything new.
    if (task.pending_in) {
      ipc::Data d = std::move(*task.pending_in);
      task.pending_in.reset();
      if (!co_await on_message(std::move(d))) break;
      continue;
    }
    std::optional<kmr_common::Result<std::optional<ipc::Data>>> in;
    std::optional<ipc::Data> out;
    std::optional<std::string> line;
    bool tick = false;
    auto ticks = pump_timer.ticks();
    co_await (keep_next(task.stream, in) || keep_data(*task.rx, out) || keep_log(*log_rx, line) ||
              keep_tick(*ticks, tick));
    // A read cut short by another branch is no error of the socket.
    if (in && !in->ok() && (out || line || tick)) in.reset();
    if (line) push_cm_event(front_end(), session_events::cm_file_transfer_log, {{"transfer", *line}});
    if (tick) {
      if (task.read_jobs.empty()) {
        pump_timer = PumpTimer(ex, timers(), kPumpIdleMs, kPumpIdleMs);
      } else {
        co_await pump_read_jobs(*this, task, pool);
      }
    }
    if (in && !in->ok()) {
      KMR_LOG_INFO(logger, "cm ipc connection closed: {}", in->error());
      if (const ipc::Data* head = task.stream.pending_block_head()) {
        if (auto* f = std::get_if<data::FS>(head)) {
          if (auto* w = std::get_if<ipc::fs::WriteBlock>(&f->value)) {
            // The framing is lost, but the stream may still take the answer.
            if (auto answer = fail_write_block(*w, in->error(), write_jobs, log.get()))
              (void)co_await task.stream.send(*answer);
          }
        }
      }
      break;
    }
    if (out) {
      ipc::Data d = std::move(*out);
      out.reset();
      const bool more = co_await on_outgoing(std::move(d));
      if (!more) {
        if (in && *in && **in) task.pending_in = std::move(**in);
        break;
      }
    }
    if (in && **in) {
      const bool more = co_await on_message(std::move(***in));
      if (!more) break;
    }
  }
}

}  // namespace marivolte::ui_cm_interface
