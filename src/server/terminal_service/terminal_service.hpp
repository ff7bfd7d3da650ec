// The terminal service: the process-wide registry of terminal services, the
// four terminal actions of a peer (open, data, resize, close), the polling
// pass that turns the shells' output into TerminalResponse records, and the
// cleanup of idle services and ended shells.
//
// A terminal service is one peer's set of shells, keyed by a service id. A
// connection of the terminal kind attaches to it with
// get_or_create_service(), which returns the framework service (a
// ServiceTmpl, named after the id) whose thread polls the shells every 30 ms
// while the connection is subscribed. A persistent service outlives its
// connection: a later connection of the same peer with the same id gets its
// shells back with their recent output. A non-persistent one is removed when
// its connection's framework service ends.
//
// A service is bound to the peer that created it: another peer that presents
// the same id is refused (service_flag() says so), and the registry holds at
// most 100 services (the 101st attach is refused with a text).
//
// Lifecycle: Registry::create() (the process has one, Registry::process())
// → the first attach starts the cleanup thread, which every 100 ms reaps
// ended shells and finished terminal threads, and every 300 s removes
// services idle for more than an hour (non-persistent) or two hours
// (persistent and empty) → the destructor stops the cleanup thread and
// closes every terminal.
//
// Threading: every method may be called from any thread. Locks are taken in
// the order registry, cleanup handle, service, terminal; nothing waits for a
// shell, a thread or a full channel under any of them. The polling pass only
// try-locks terminals, so an action holding one delays it by one pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/compression.hpp"
#include "server/services/service_clock.hpp"
#include "server/services/service_tmpl.hpp"
#include "server/terminal_service/pty.hpp"
#include "server/terminal_service/reaper.hpp"
#include "server/terminal_service/terminal.hpp"

namespace marivolte::server::terminal_service {

inline constexpr size_t kMaxServices = 100;
inline constexpr auto kPollInterval = std::chrono::milliseconds(30);
// How long the end of a shell's output waits for its exit, or its exit for
// the end of its output, before the terminal counts as ended.
inline constexpr auto kEndGrace = std::chrono::milliseconds(300);
inline constexpr auto kReapPeriod = std::chrono::milliseconds(100);
inline constexpr auto kCleanupPeriod = std::chrono::seconds(300);
inline constexpr auto kIdleLimit = std::chrono::seconds(3600);
inline constexpr auto kEmptyPersistentIdleLimit = std::chrono::seconds(7200);
inline constexpr std::string_view kUserMismatch = "Terminal service user mismatch detected.";

// How one call addresses a service; looked up by id on every use.
struct TerminalServiceProxy {
  std::string service_id;
  bool persistent = false;
};

class TerminalService {
 public:
  TerminalService(std::string id, SteadyTime now, bool is_persistent, bool made_for_user, std::string creator)
      : service_id(std::move(id)), last_activity(now), persistent(is_persistent), user_flag(made_for_user),
        owner(std::move(creator)) {}

  std::mutex mu;  // guards what follows
  const std::string service_id;
  SteadyTime last_activity;
  std::map<int32_t, std::shared_ptr<PersistentTerminal>> terminals;
  bool persistent;
  bool just_attached = false;
  const bool user_flag;
  // The logged-in session that created the service; only it may attach again.
  const std::string owner;
};

struct RegistryOptions {
  ServiceClock* clock = nullptr;          // idle times and cleanup; none: the real clock
  ServiceClock* poll_clock = nullptr;     // the 30 ms polling pace; none: the real clock
  std::shared_ptr<PtySystem> pty;         // none: forkpty
  std::optional<ShellHost> host;          // none: this process's environment
  protocol::CompressFn compress;          // none: the transport's zstd
  bool cleanup_thread = true;             // tests drive cleanup_tick() instead
};
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  using Options = RegistryOptions;


  static std::shared_ptr<Registry> create(Options options = {});
  static const std::shared_ptr<Registry>& process();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Attaches `owner` (the connection's logged-in session) to the service, creating it when
  // missing, and starts the framework service that polls it. Errors: "Maximum
  // number of terminal services (100) reached", or the user-mismatch text
  // when another peer created the service.
  kmr_common::Result<services::ConnService> get_or_create_service(std::string_view service_id, bool persistent,
                                                                   std::string_view owner, bool user_selector = false);
  std::shared_ptr<TerminalService> get_service(std::string_view service_id) const;
  void remove_service(std::string_view service_id);
  kmr_common::Status set_persistent(std::string_view service_id, bool value);
  // None when no service has the id; otherwise whether `peer` must be
  // refused: the service was made for a user selector, or by another peer.
  std::optional<bool> service_flag(std::string_view service_id, std::string_view peer) const;
  TerminalServiceProxy is_persistent(std::string_view service_id, std::optional<bool> persistent) const;
  // The end of a connection's attachment: a service that is not persistent
  // goes with it.
  void release(std::string_view service_id);

  // Executes one action of the peer; a response to send, or an error whose
  // text the connection reports as "Failed to handle action: " + text.
  kmr_common::Result<std::optional<kmr::TerminalResponse>> handle_action(const TerminalServiceProxy& proxy,
                                                                        const kmr::TerminalAction& action);
  // One polling pass: new output, replays, resize steps, closed shells.
  std::vector<kmr::TerminalResponse> read_outputs(const TerminalServiceProxy& proxy);
  kmr::TerminalResponse terminal_output_message(int32_t terminal_id, const std::string& chunk) const;

  // The framework service's loop for one attachment.
  kmr_common::Status run(services::ConnService& self, const std::string& service_id);

  void cleanup_inactive_services();
  // One step of the cleanup thread: reap, then clean up when 300 s passed.
  void cleanup_tick();
  void add_to_reaper(std::unique_ptr<ChildProcess> child) { reaper_->add_to_reaper(std::move(child)); }
  Reaper& reaper() { return *reaper_; }
  size_t size() const;
  ServiceClock& clock() const { return *clock_; }
  // The chunks the output channel of a terminal opened from now on holds
  // (PersistentTerminal); fewer only in a server started for a test.
  void set_output_chunks(size_t chunks) { output_chunks_.store(chunks, std::memory_order_relaxed); }

 private:
  explicit Registry(Options options);
  void start_cleanup_thread();
  void cleanup_thread_loop();
  kmr_common::Result<kmr::TerminalResponse> open(TerminalService& svc, const kmr::OpenTerminal& o);
  kmr::TerminalResponse reconnect(TerminalService& svc, int32_t terminal_id, PersistentTerminal& t);
  void resize_step(PersistentTerminal& t);
  std::shared_ptr<PersistentTerminal> find_terminal(TerminalService& svc, int32_t terminal_id);

  ServiceClock* clock_;
  ServiceClock* poll_clock_;
  std::shared_ptr<PtySystem> pty_;
  ShellHost host_;
  protocol::CompressFn compress_;
  const bool want_cleanup_thread_;
  std::atomic<size_t> output_chunks_{kChannelChunks};
  std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();

  mutable std::mutex mu_;  // the registry
  std::map<std::string, std::shared_ptr<TerminalService>, std::less<>> services_;

  std::mutex cleanup_mu_;  // the cleanup thread's handle and stop flag
  std::condition_variable cleanup_cv_;
  std::thread cleanup_thread_;
  bool stop_cleanup_ = false;
  SteadyTime last_cleanup_{};
  bool cleanup_started_ = false;
};

}  // namespace marivolte::server::terminal_service
