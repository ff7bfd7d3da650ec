#include "server/terminal_service/terminal_service.hpp"

#include "kmr_common/log/log.hpp"
#include "protocol/terminal_rules.hpp"

namespace marivolte::server::terminal_service {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::terminal_service"};

std::string bool_text(bool b) { return b ? "true" : "false"; }

kmr::TerminalResponse closed_response(int32_t terminal_id, int32_t exit_code) {
  kmr::TerminalClosed c;
  c.terminal_id = terminal_id;
  c.exit_code = exit_code;
  kmr::TerminalResponse r;
  r.set_closed(std::move(c));
  return r;
}

// The exit code reported for a terminal whose shell was noticed ended.
inline constexpr int32_t kWaitFailedExitCode = -2;

// Takes the service's terminals and closes each, outside the service's lock.
void close_terminals(TerminalService& svc) {
  std::map<int32_t, std::shared_ptr<PersistentTerminal>> terminals;
  {
    std::lock_guard sl(svc.mu);
    terminals.swap(svc.terminals);
  }
  for (auto& [tid, t] : terminals) {
    std::lock_guard tl(t->mu);
    t->close();
  }
}

}  // namespace

std::shared_ptr<Registry> Registry::create(Options options) {
  return std::shared_ptr<Registry>(new Registry(std::move(options)));
}

const std::shared_ptr<Registry>& Registry::process() {
  static const std::shared_ptr<Registry> r = create();
  return r;
}

Registry::Registry(Options o)
    : clock_(o.clock ? o.clock : &services::real_service_clock()),
      poll_clock_(o.poll_clock ? o.poll_clock : &services::real_service_clock()),
      pty_(o.pty ? std::move(o.pty) : native_pty_system()),
      host_(o.host ? std::move(*o.host) : process_shell_host()),
      compress_(o.compress ? std::move(o.compress) : protocol::transport_compress()),
      want_cleanup_thread_(o.cleanup_thread) {
  last_cleanup_ = clock_->now();
}

Registry::~Registry() {
  {
    std::lock_guard lk(cleanup_mu_);
    stop_cleanup_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  std::map<std::string, std::shared_ptr<TerminalService>, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(services_);
  }
  for (auto& [id, svc] : all) {
    close_terminals(*svc);
  }
}

kmr_common::Result<services::ConnService> Registry::get_or_create_service(std::string_view service_id,
                                                                          bool persistent, std::string_view owner,
                                                                          bool user_selector) {
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<TerminalService> svc;
    if (auto it = services_.find(service_id); it != services_.end()) {
      svc = it->second;
      if (svc->user_flag || svc->owner != owner) return kmr_common::make_error(std::string(kUserMismatch));
    } else if (services_.size() >= kMaxServices) {
      const std::string text = "Maximum number of terminal services (" + std::to_string(kMaxServices) + ") reached";
      KMR_LOG_DEBUG(logger, "{} ({}:{})", text, __FILE__, __LINE__);
      return kmr_common::make_error(text);
    } else {
      KMR_LOG_INFO(logger, "Creating new terminal service: {} (persistent: {})", service_id, bool_text(persistent));
      svc = std::make_shared<TerminalService>(std::string(service_id), clock_->now(), persistent, user_selector,
                                              std::string(owner));
      services_.emplace(std::string(service_id), svc);
    }
    start_cleanup_thread();
    std::lock_guard sl(svc->mu);
    svc->persistent = persistent;
    svc->just_attached = true;
    for (auto& [tid, t] : svc->terminals) {
      std::lock_guard tl(t->mu);
      t->detach();
    }
  }
  auto framework = services::ConnService::create(std::string(service_id), false, *poll_clock_);
  std::weak_ptr<Registry> weak = weak_from_this();
  auto st = framework.run([weak, id = std::string(service_id)](services::ConnService& self) -> kmr_common::Status {
    auto registry = weak.lock();
    if (!registry) return kmr_common::ok_status();
    return registry->run(self, id);
  });
  if (!st.ok()) return kmr_common::make_error(st.error());
  return framework;
}

void Registry::start_cleanup_thread() {
  if (!want_cleanup_thread_) return;
  std::lock_guard lk(cleanup_mu_);
  if (cleanup_started_ || stop_cleanup_) return;
  cleanup_started_ = true;
  cleanup_thread_ = std::thread([this] { cleanup_thread_loop(); });
}

void Registry::cleanup_thread_loop() {
  KMR_LOG_INFO(logger, "Started cleanup task");
  last_cleanup_ = clock_->now();
  std::unique_lock lk(cleanup_mu_);
  while (!stop_cleanup_) {
    lk.unlock();
    cleanup_tick();
    lk.lock();
    clock_->wait_for(cleanup_cv_, lk, kReapPeriod, [this] { return stop_cleanup_; });
  }
}

void Registry::cleanup_tick() {
  reaper_->reap();
  const SteadyTime now = clock_->now();
  if (now - last_cleanup_ > kCleanupPeriod) {
    cleanup_inactive_services();
    last_cleanup_ = now;
  }
}

std::shared_ptr<TerminalService> Registry::get_service(std::string_view service_id) const {
  std::lock_guard lk(mu_);
  auto it = services_.find(service_id);
  return it == services_.end() ? nullptr : it->second;
}

size_t Registry::size() const {
  std::lock_guard lk(mu_);
  return services_.size();
}

void Registry::remove_service(std::string_view service_id) {
  std::lock_guard lk(mu_);
  auto it = services_.find(service_id);
  if (it == services_.end()) return;
  std::shared_ptr<TerminalService> svc = std::move(it->second);
  services_.erase(it);
  KMR_LOG_INFO(logger, "Removed service: {}", service_id);
  close_terminals(*svc);
}

kmr_common::Status Registry::set_persistent(std::string_view service_id, bool value) {
  auto svc = get_service(service_id);
  if (!svc) return kmr_common::make_error("Service " + std::string(service_id) + " not found");
  std::lock_guard sl(svc->mu);
  svc->persistent = value;
  return kmr_common::ok_status();
}

std::optional<bool> Registry::service_flag(std::string_view service_id, std::string_view peer) const {
  auto svc = get_service(service_id);
  if (!svc) return std::nullopt;
  return svc->user_flag || svc->owner != peer;
}

TerminalServiceProxy Registry::is_persistent(std::string_view service_id, std::optional<bool> persistent) const {
  TerminalServiceProxy p{std::string(service_id), false};
  if (persistent) {
    p.persistent = *persistent;
  } else if (auto svc = get_service(service_id)) {
    std::lock_guard sl(svc->mu);
    p.persistent = svc->persistent;
  }
  return p;
}

void Registry::release(std::string_view service_id) {
  auto svc = get_service(service_id);
  if (!svc) return;
  bool persistent = false;
  {
    std::lock_guard sl(svc->mu);
    persistent = svc->persistent;
  }
  if (!persistent) remove_service(service_id);
}

kmr_common::Status Registry::run(services::ConnService& self, const std::string& service_id) {
  while (self.active() && self.has_subscribes()) {
    // A peer that stops reading: the output waits in the terminal's bounded
    // channel, then the reader waits and the shell blocks on its write,
    // instead of piling up in the connection.
    if (self.backlogged()) {
      self.clock().sleep_for(kPollInterval);
      continue;
    }
    const auto proxy = is_persistent(service_id, std::nullopt);
    for (auto& r : read_outputs(proxy)) {
      kmr::Message m;
      m.set_terminal_response(std::move(r));
      self.send(std::move(m));
    }
    self.clock().sleep_for(kPollInterval);
  }
  release(service_id);
  return kmr_common::ok_status();
}

void Registry::cleanup_inactive_services() {
  const SteadyTime now = clock_->now();
  std::vector<std::string> idle_ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, svc] : services_) {
      std::lock_guard sl(svc->mu);
      const auto idle = now - svc->last_activity;
      if (!svc->persistent && idle > kIdleLimit) {
        KMR_LOG_INFO(logger, "Cleaning up idle non-persistent service: {}", id);
        idle_ids.push_back(id);
      } else if (svc->persistent && svc->terminals.empty() && idle > kEmptyPersistentIdleLimit) {
        KMR_LOG_INFO(logger, "Cleaning up empty persistent service: {}", id);
        idle_ids.push_back(id);
      }
    }
  }
  for (const auto& id : idle_ids) remove_service(id);
}

// ---- actions ----

kmr_common::Result<std::optional<kmr::TerminalResponse>> Registry::handle_action(const TerminalServiceProxy& proxy,
                                                                                const kmr::TerminalAction& action) {
  using R = kmr_common::Result<std::optional<kmr::TerminalResponse>>;
  auto svc = get_service(proxy.service_id);
  if (!svc) return R(std::optional(protocol::service_not_found(proxy.service_id)));
  {
    std::lock_guard sl(svc->mu);
    svc->last_activity = clock_->now();
  }
  using C = kmr::TerminalAction::UnionCase;
  switch (action.union_case()) {
    case C::kOpen: {
      auto r = open(*svc, action.open());
      if (!r.ok()) return kmr_common::make_error(r.error());
      return R(std::optional(std::move(r).value()));
    }
    case C::kResize: {
      const auto& rz = action.resize();
      auto t = find_terminal(*svc, rz.terminal_id);
      if (!t) return R(std::nullopt);
      std::lock_guard tl(t->mu);
      t->rows = protocol::terminal_dimension(rz.rows);
      t->cols = protocol::terminal_dimension(rz.cols);
      if (t->pair) {
        if (auto st = t->pair->resize(t->rows, t->cols); !st.ok()) return kmr_common::make_error(st.error());
      }
      return R(std::nullopt);
    }
    case C::kData: {
      const auto& d = action.data();
      // Written exactly as received: the flag is not examined.
      if (auto t = find_terminal(*svc, d.terminal_id)) t->send_input(d.data.to_string());
      return R(std::nullopt);
    }
    case C::kClose: {
      const int32_t tid = action.close().terminal_id;
      std::unique_lock sl(svc->mu);
      auto it = svc->terminals.find(tid);
      if (it == svc->terminals.end()) return R(std::nullopt);
      std::shared_ptr<PersistentTerminal> t = std::move(it->second);
      svc->terminals.erase(it);
      std::lock_guard tl(t->mu);
      int32_t exit_code = 0;
      if (auto child = std::move(t->child)) {
        auto killed = child->kill();
        // Reaped also after a failed kill: the shell may still end, and
        // nobody else would wait for it.
        add_to_reaper(std::move(child));
        if (!killed.ok()) {
          t->close();
          return kmr_common::make_error(killed.error());
        }
        exit_code = -1;
      }
      t->close();
      return R(std::optional(closed_response(tid, exit_code)));
    }
    default:
      return R(std::nullopt);
  }
}

std::shared_ptr<PersistentTerminal> Registry::find_terminal(TerminalService& svc, int32_t terminal_id) {
  std::lock_guard sl(svc.mu);
  auto it = svc.terminals.find(terminal_id);
  return it == svc.terminals.end() ? nullptr : it->second;
}

kmr_common::Result<kmr::TerminalResponse> Registry::open(TerminalService& svc, const kmr::OpenTerminal& o) {
  // Held for the whole open, so that the opens of one service never overlap.
  std::lock_guard sl(svc.mu);
  auto it = svc.terminals.find(o.terminal_id);
  if (it == svc.terminals.end() && svc.just_attached && !svc.terminals.empty()) {
    auto smallest = svc.terminals.begin();
    KMR_LOG_INFO(logger, "Remapping persistent session {} -> {} for reconnection", smallest->first, o.terminal_id);
    auto t = std::move(smallest->second);
    svc.terminals.erase(smallest);
    it = svc.terminals.emplace(o.terminal_id, std::move(t)).first;
  }
  if (it != svc.terminals.end()) return reconnect(svc, o.terminal_id, *it->second);

  KMR_LOG_INFO(logger, "Creating new terminal {} for service {}", o.terminal_id, svc.service_id);
  const uint16_t rows = protocol::terminal_dimension(o.rows);
  const uint16_t cols = protocol::terminal_dimension(o.cols);
  KMR_LOG_DEBUG(logger, "Opening PTY with size: {}x{}", rows, cols);
  const ShellCommand cmd = shell_command(host_);
  KMR_LOG_DEBUG(logger, "Spawning shell process...");
  auto shell = pty_->spawn(rows, cols, cmd);
  if (!shell.ok()) return kmr_common::make_error(shell.error());
  auto t = std::make_shared<PersistentTerminal>(o.terminal_id, reaper_, *clock_,
                                                output_chunks_.load(std::memory_order_relaxed));
  {
    std::lock_guard tl(t->mu);
    if (auto st = t->start(std::move(shell).value(), rows, cols); !st.ok()) {
      t->close();
      return kmr_common::make_error(st.error());
    }
  }
  std::vector<int32_t> sessions;
  if (svc.just_attached) {
    for (const auto& [tid, other] : svc.terminals) sessions.push_back(tid);
    svc.just_attached = false;
  }
  const uint32_t pid = t->pid;
  KMR_LOG_INFO(logger, "Terminal {} opened successfully with PID {}", o.terminal_id, pid);
  svc.terminals.emplace(o.terminal_id, std::move(t));
  return protocol::terminal_opened(o.terminal_id, protocol::TerminalOpenKind::kNew, pid, svc.service_id,
                                   std::move(sessions));
}

kmr::TerminalResponse Registry::reconnect(TerminalService& svc, int32_t terminal_id, PersistentTerminal& t) {
  std::lock_guard tl(t.mu);
  if (t.output_rx) {
    for (size_t i = 0; i < kChannelChunks; ++i) {
      auto chunk = t.output_rx->try_receive();
      if (!chunk) break;
      t.output.append(*chunk);
    }
  }
  std::string recent = t.output.get_recent(protocol::kTerminalReplaySize);
  protocol::TerminalOpenKind kind = protocol::TerminalOpenKind::kReattached;
  if (!recent.empty()) {
    t.attach_state = AttachKind::kReplay;
    t.replay = std::move(recent);
    kind = protocol::TerminalOpenKind::kReattachedWithOutput;
  } else {
    t.attach_state = AttachKind::kAttached;
    t.replay.clear();
  }
  t.resize_phase = ResizePhase::kTempResize;
  t.resize_attempts_left = kResizeAttempts;
  std::vector<int32_t> sessions;
  if (svc.just_attached && svc.terminals.size() > 1) {
    for (const auto& [tid, other] : svc.terminals) {
      if (tid != terminal_id) sessions.push_back(tid);
    }
  }
  svc.just_attached = false;
  return protocol::terminal_opened(terminal_id, kind, t.pid, svc.service_id, std::move(sessions));
}

// ---- output ----

kmr::TerminalResponse Registry::terminal_output_message(int32_t terminal_id, const std::string& chunk) const {
  kmr::TerminalResponse r;
  r.set_data(protocol::encode_terminal_output(terminal_id, kmr_common::Bytes::from_string(chunk), compress_));
  return r;
}

void Registry::resize_step(PersistentTerminal& t) {
  if (t.resize_phase == ResizePhase::kIdle) return;
  const bool temp = t.resize_phase == ResizePhase::kTempResize;
  if (t.resize_attempts_left == 0) {
    KMR_LOG_WARN(logger, "Terminal {} SIGWINCH phase {} ({}) failed after {} attempts, giving up", t.id,
                 temp ? 1 : 2, temp ? "temp resize" : "restore", kResizeAttempts);
    t.resize_phase = ResizePhase::kIdle;
    return;
  }
  --t.resize_attempts_left;
  if (t.rows == 0 || t.cols == 0 || !t.pair) return;
  const uint16_t rows = temp ? static_cast<uint16_t>(t.rows > 2 ? t.rows - 1 : t.rows + 1) : t.rows;
  if (auto st = t.pair->resize(rows, t.cols); !st.ok()) {
    KMR_LOG_WARN(logger, "Terminal {} SIGWINCH {} failed: {}", t.id, temp ? "temp resize" : "restore", st.error());
    return;
  }
  if (temp) {
    t.resize_phase = ResizePhase::kRestore;
    t.resize_attempts_left = kResizeAttempts;
  } else {
    t.resize_phase = ResizePhase::kIdle;
  }
}

std::vector<kmr::TerminalResponse> Registry::read_outputs(const TerminalServiceProxy& proxy) {
  std::vector<kmr::TerminalResponse> out;
  auto svc = get_service(proxy.service_id);
  if (!svc) return out;
  std::vector<std::pair<int32_t, std::shared_ptr<PersistentTerminal>>> terminals;
  {
    std::lock_guard sl(svc->mu);
    terminals.assign(svc->terminals.begin(), svc->terminals.end());
  }
  std::vector<int32_t> closed;
  for (auto& [tid, t] : terminals) {
    std::unique_lock tl(t->mu, std::try_to_lock);
    if (!tl.owns_lock()) continue;  // an action has it; next pass
    if (!t->exited) {
      const WaitStatus w = t->child ? t->child->try_wait() : WaitStatus{WaitStatus::State::kExited, 0, {}};
      if (w.state == WaitStatus::State::kFailed) KMR_LOG_WARN(logger, "Terminal {} child wait error: {}", tid, w.error);
      const bool child_gone = w.state == WaitStatus::State::kExited;
      const bool reader_gone = t->reader_finished();
      bool ended = child_gone && reader_gone;
      if (!ended && (child_gone || reader_gone)) {
        // Shell and output end together: the reader drains what the shell
        // wrote last, the wait sees the exit status. Either alone counts
        // after a moment (a background job may hold the terminal open, a
        // wait may fail).
        // Output still queued means the reader is still moving what the
        // shell wrote last (it waits while the peer is not reading): the
        // moment starts once the channel has stayed empty.
        const SteadyTime now = clock_->now();
        if (!t->end_seen || (t->output_rx && t->output_rx->queued() > 0)) t->end_seen = now;
        ended = now - *t->end_seen >= kEndGrace;
      }
      if (ended) {
        t->exited = true;
        closed.push_back(tid);
      }
    }
    std::vector<std::string> chunks;
    if (t->output_rx) {
      while (auto chunk = t->output_rx->try_receive()) {
        t->output.append(*chunk);
        chunks.push_back(std::move(*chunk));
      }
    }
    if (t->attach_state == AttachKind::kDetached) continue;
    if (t->attach_state == AttachKind::kReplay) {
      std::string replay = std::exchange(t->replay, std::string());
      t->attach_state = AttachKind::kAttached;
      if (!replay.empty()) out.push_back(terminal_output_message(tid, replay));
    }
    resize_step(*t);
    for (const auto& c : chunks) out.push_back(terminal_output_message(tid, c));
  }
  for (const int32_t tid : closed) {
    std::shared_ptr<PersistentTerminal> t;
    {
      std::lock_guard sl(svc->mu);
      if (auto it = svc->terminals.find(tid); it != svc->terminals.end()) {
        t = std::move(it->second);
        svc->terminals.erase(it);
      }
    }
    int32_t exit_code = 0;
    if (t) {
      std::lock_guard tl(t->mu);
      if (auto child = std::move(t->child)) {
        const WaitStatus w = child->try_wait();
        if (w.state == WaitStatus::State::kExited) {
          exit_code = static_cast<int32_t>(w.code);
        } else if (w.state == WaitStatus::State::kFailed) {
          exit_code = kWaitFailedExitCode;
        } else {
          // The terminal is gone from the peer's view; its shell goes too.
          (void)child->kill();
        }
        add_to_reaper(std::move(child));
      }
      t->close();
    }
    out.push_back(closed_response(tid, exit_code));
  }
  return out;
}

}  // namespace marivolte::server::terminal_service
