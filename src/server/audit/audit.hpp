// Connection audit: the JSON records a controlled connection reports to the
// web API server (connection records, file records, alarms) and their post
// with a bounded retry.
//
// Lifecycle: the connection creates one ConnectionAudit when it opens
// (init_urls), posts through it while it runs and calls close() at its end.
// Connection records go through one sequential task per connection, in
// order; file records and alarms through detached tasks that may overlap.
// Nothing here is awaited by the connection, and every failure ends in a log
// line. Threading: the post_* calls come from the connection task; the tasks
// run on the executor given at creation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::server::audit {

inline constexpr int kMaxAttempts = 3;
// A record is not tried again once this has passed since its first attempt.
inline constexpr std::chrono::seconds kRetryDeadline{120};
// The pause after the first and after the second failed attempt.
inline constexpr std::chrono::seconds kFirstBackoff{10};
inline constexpr std::chrono::seconds kSecondBackoff{30};
// Texts from the server are cut to this many characters in log lines.
inline constexpr size_t kBodyExcerpt = 128;
// A file record names at most this many files (the largest ones).
inline constexpr size_t kMaxFilesListed = 10;
// Records of one peer address that may be queued or retrying at once: a
// stranger's connection churn then costs a few posts, not one per connection
// held for the whole retry time. Further records of that address are dropped.
inline constexpr size_t kMaxInFlightPerAddress = 8;

// A place among the in-flight records of one address; freed on destruction.
class InFlightPlace {
 public:
  // None when the address already has kMaxInFlightPerAddress records in flight.
  static std::shared_ptr<InFlightPlace> take(const std::string& address);
  ~InFlightPlace();
  InFlightPlace(const InFlightPlace&) = delete;
  InFlightPlace& operator=(const InFlightPlace&) = delete;
  // The records in flight for the address (tests).
  static size_t in_flight(const std::string& address);

 private:
  explicit InFlightPlace(std::string address) : address_(std::move(address)) {}
  std::string address_;
};

// "audit record dropped: 8 records of <ip> already in flight" through a 60 s throttle.
kmr_common::config::LogThrottle& in_flight_warning_gate();

// (status, body) of a POST, or the transport error.
using PostAnswer = kmr_common::Result<std::pair<uint16_t, std::string>>;
using Poster = std::function<boost::asio::awaitable<PostAnswer>(std::string url, std::string body)>;

struct AuditEnv {
  Poster post;                                  // empty: the web API layer's POST path
  kmr_common::Timers* timers = nullptr;         // nullptr: the real clock
  const kmr_common::config::Clock* clock = nullptr;
  std::function<std::string()> device_id;       // empty: the stored ID
  std::function<std::string()> machine_uid;     // standard base64; empty: the machine's
  std::function<std::string(std::string_view)> option;  // empty: the stored options
};

// One answer judged: success (an empty 2xx body), or a message and whether
// another attempt may help.
struct Verdict {
  bool success = false;
  bool retryable = false;
  std::string message;
};
Verdict judge_answer(const PostAnswer& answer);

// Rust-style duration text: "12.003s", "500ms".
std::string duration_text(std::chrono::milliseconds d);

// Posts the record at most three times within about 120 s; the body on success.
boost::asio::awaitable<kmr_common::Result<std::string>> post_audit_with_retry(AuditEnv env, std::string url,
                                                                              nlohmann::json record);

// A transfer's files, largest first (stable), as a file record's info lists them.
struct FileEntry {
  std::string name;
  uint64_t size = 0;
};
// Adds "num" (the count before cutting) and "files" (the 10 largest, as
// [name, size]) to `info`; true when it is a single file with an empty name.
bool add_file_list(std::vector<FileEntry> files, nlohmann::json& info);
// Every name becomes "Remote print" for a print job.
std::vector<FileEntry> file_audit_entries(std::vector<FileEntry> entries, bool remote_print);

// "remote", "file_transfer", "port_forward", "view_camera", "terminal" or "unknown".
enum class SessionKind { kRemote = 0, kFileTransfer = 1, kPortForward = 2, kViewCamera = 3, kTerminal = 4, kUnknown = 5 };
std::string_view conn_type_text(SessionKind k);

class ConnectionAudit {
 public:
  struct Peer {
    std::string ip;
    std::string id;
    std::string name;
    uint64_t session_id = 0;
    std::string audit_ref;  // from the rendezvous request, may be empty
  };
  ConnectionAudit(boost::asio::any_io_executor ex, AuditEnv env, int32_t conn_id);
  ~ConnectionAudit();
  ConnectionAudit(const ConnectionAudit&) = delete;
  ConnectionAudit& operator=(const ConnectionAudit&) = delete;

  // The connection and file record URLs, from the API server settings.
  void init_urls();
  const std::string& conn_url() const { return conn_url_; }
  Peer& peer() { return peer_; }

  void post_conn(nlohmann::json object);
  void post_file(int type, std::string path, std::vector<FileEntry> files, nlohmann::json info);
  void post_alarm(int typ, nlohmann::json info);
  void post_scope_violation(std::string_view message_name, SessionKind kind);
  // Ends the sequential task once what was queued is posted.
  void close();

 private:
  struct Queue;
  // The sequential poster of connection records.
  static boost::asio::awaitable<void> post_seq_loop(std::shared_ptr<Queue> q, AuditEnv env);
  nlohmann::json common_fields() const;
  void spawn(std::string url, nlohmann::json record);
  // A place for one more record of this peer's address, or none (logged).
  std::shared_ptr<InFlightPlace> place();

  boost::asio::any_io_executor ex_;
  AuditEnv env_;
  int32_t conn_id_;
  Peer peer_;
  std::string conn_url_, file_url_;
  std::shared_ptr<Queue> queue_;
  bool closed_ = false;
};

}  // namespace marivolte::server::audit
