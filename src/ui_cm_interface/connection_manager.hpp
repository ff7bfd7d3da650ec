// The connection manager (the `--cm` window process) on the controlled side:
// the client table, the events to the UI, the local user's actions on a
// client, the "_cm" IPC server with one handler task per connection of the
// background server, and the file-system work done for those connections.
//
// Lifecycle: one ConnectionManager per process (process()), made on first
// use; tests make their own with their own environment. cm_init() starts the
// IPC thread (CmIpcThread), owned by the process and joined at exit. The
// process ends through terminate_app(): when the listener cannot be made or
// ends, or when the link to the background server is lost.
//
// Threading: the IPC server and all connection tasks run on the IPC
// thread's single-threaded runtime; actions come from bridge threads and
// reach a connection only through its client's queue (never its stream).
// The table is locked as ConnectionManagerState says; last_click_time is an
// atomic.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs/blocking_pool.hpp"
#include "base/fs/transfer_job.hpp"
#include "base/message.hpp"
#include "ipc/connection.hpp"
#include "ipc/data.hpp"
#include "ipc/server.hpp"
#include "kmr_common/transport/timers.hpp"
#include "ui_cm_interface/client.hpp"
#include "ui_cm_interface/cm_events.hpp"

namespace marivolte::ui_cm_interface {

// Job log lines of one run of a connection's loop, pushed to the UI.
using LogQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct CmEnv {
  // Built-in settings ("file-transfer-max-files", "enable-perm-change-in-accept-window").
  std::function<std::string(std::string_view)> builtin_setting;
  // Stores a local option ("lang").
  std::function<void(const std::string&, const std::string&)> set_local_option;
  // The current user's home, listed for a ReadDir of "".
  std::function<std::string()> home;
  // Ends the process (in the host, a queued quit of the UI).
  std::function<void()> quit;
  // The pump timers; the steady clock when null.
  kmr_common::Timers* timers = nullptr;
};
// get_builtin_setting, LocalConfig::set_option, Config::get_home, and a quit
// that flushes nothing and ends the process at once.
CmEnv process_cm_env();

// One accepted "_cm" connection.
struct CmIpcTask {
  explicit CmIpcTask(ipc::IpcConnection s, DataSender q) : stream(std::move(s)), tx(std::move(q)) {}
  ipc::IpcConnection stream;
  std::vector<base::fs::TransferJob> read_jobs;   // kept across runs
  std::vector<base::fs::TransferJob> write_jobs;  // kept across runs too
  DataSender tx;                                  // filled from any thread
  // What the loop races instead of tx: a buffered channel whose receive was
  // cancelled refuses later sends (Boost 1.81), so a pump that is never
  // cancelled moves tx's items into this unbuffered hand-off.
  DataSender rx;
  int32_t conn_id = 0;
  bool close = true;
  bool running = true;
  // Read while the previous run was ending (after Authorize was written).
  std::optional<ipc::Data> pending_in;
};

class ConnectionManager {
 public:
  explicit ConnectionManager(CmEnv env);
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // The process's connection manager.
  static ConnectionManager& process();

  // The UI's "cm" stream; null drops events. Set before the IPC thread starts.
  void set_front_end(std::shared_ptr<CmFrontEnd> ui);
  CmFrontEnd* front_end() const { return ui_.get(); }
  // Replaces the quit of the environment (the host's queued UI quit).
  void set_quit_hook(std::function<void()> quit);

  // ---- The client table ----
  void add_connection(const ipc::data::Login& login, DataSender tx);
  void show_elevation(bool show);
  void close(int32_t id);
  std::string get_clients_state() const;
  size_t get_clients_length() const;
  std::optional<Client> client(int32_t id) const;
  // Logs "quit cm", empties the table and calls the quit hook.
  void terminate_app();

  // None when `count` files are allowed, else the refusal. The limit is read
  // once from "file-transfer-max-files".
  std::optional<std::string> check_file_count_limit(uint64_t count);

  // ---- The local user's actions ----
  void cm_login_res(int32_t conn_id, bool res);
  void cm_switch_permission(int32_t conn_id, const std::string& name, bool enabled);
  void cm_send_chat(int32_t conn_id, const std::string& msg);
  void cm_handle_incoming_voice_call(int32_t id, bool accept);
  void cm_close_voice_call(int32_t id);
  void cm_check_click_time(int32_t conn_id);
  void cm_switch_back(int32_t conn_id);
  void cm_remove_disconnected_connection(int32_t conn_id);
  double cm_get_click_time() const { return static_cast<double>(last_click_time_.load()); }

  // Encodes msg and queues it as RawMessage.
  static void send_raw(const kmr::Message& msg, DataQueue& tx);

  // ---- The IPC server (ipc_task.cpp), on the IPC thread ----
  // Serves "_cm" until the listener fails or closes, then terminate_app().
  // `on_listening` runs once the socket is bound (tests wait for it).
  boost::asio::awaitable<void> start_ipc_server(base::fs::BlockingPool& pool,
                                                std::function<void(ipc::Listener&)> on_listening = nullptr);
  boost::asio::awaitable<void> run_ipc_connection(ipc::IpcConnection stream, base::fs::BlockingPool& pool);
  boost::asio::awaitable<void> ipc_handler_loop(CmIpcTask& task, base::fs::BlockingPool& pool);

  // ---- File-system requests (file_transfer.cpp) ----
  boost::asio::awaitable<void> handle_fs(ipc::FS fs, std::vector<base::fs::TransferJob>& write_jobs,
                                         std::vector<base::fs::TransferJob>& read_jobs, DataQueue& tx,
                                         LogQueue* tx_log, base::fs::BlockingPool& pool);
  // The raw frame of a WriteBlock could not be read: the job's file is lost.
  // Gives the error answer for the peer (the caller writes it directly: the
  // loop is ending), nothing when no such job runs.
  std::optional<ipc::Data> fail_write_block(const ipc::fs::WriteBlock& head, const std::string& error,
                                            std::vector<base::fs::TransferJob>& write_jobs, LogQueue* tx_log);

  kmr_common::Timers& timers() { return env_.timers ? *env_.timers : kmr_common::steady_timers(); }
  const CmEnv& env() const { return env_; }
  void set_last_click_time(int64_t t) { last_click_time_.store(t); }

 private:
  // Read-lock action: queues d for the client, if any.
  void send_to(int32_t conn_id, ipc::Data d);

  CmEnv env_;
  std::shared_ptr<CmFrontEnd> ui_;
  std::mutex quit_mu_;
  ConnectionManagerState state_;
  std::atomic<int64_t> last_click_time_{0};
  std::once_flag limit_once_;
  uint64_t file_limit_ = 0;
};

// The owner of the IPC thread: its runtime, the blocking pool of the file
// work and the server task. Stopping (or destroying) it stops the runtime
// and joins the thread.
class CmIpcThread {
 public:
  explicit CmIpcThread(ConnectionManager& cm);
  ~CmIpcThread();
  CmIpcThread(const CmIpcThread&) = delete;
  CmIpcThread& operator=(const CmIpcThread&) = delete;
  // Blocks until the listener is up or the server has ended; false when it ended.
  bool wait_listening();
  void stop();

 private:
  boost::asio::io_context io_;
  base::fs::BlockingPool pool_{2};
  std::mutex mu_;
  std::condition_variable cv_;
  bool listening_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// The bridge's cm_init: starts the process's IPC thread once; later calls do nothing.
void cm_init();
// terminate_app() of the process's connection manager (the link's quit in --cm).
void terminate_app();

}  // namespace marivolte::ui_cm_interface
