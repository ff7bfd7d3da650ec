#include "server/audit/audit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "common/api_url.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::server::audit {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

std::string excerpt(std::string_view s) { return std::string(kmr_common::utf8_prefix(s, kBodyExcerpt)); }

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

AuditEnv filled(AuditEnv e) {
  if (!e.post) {
    e.post = [](std::string url, std::string body) -> asio::awaitable<PostAnswer> {
      // The direct leg only for now: on the multi-threaded server runtime the
      // leg forwarded by the rendezvous server crashes the process; a record
      // that fails here is retried anyway.
      static const kmrs_http::HttpContext ctx;
      co_return co_await kmrs_http::post_request_direct(ctx, std::move(url), std::move(body), "");
    };
  }
  if (e.timers == nullptr) e.timers = &kmr_common::steady_timers();
  if (e.clock == nullptr) e.clock = &kmr_common::config::process_clock();
  if (!e.device_id) e.device_id = [] { return kmr_common::config::Config::get_id(); };
  if (!e.machine_uid) {
    e.machine_uid = [] { return kmr_common::config::base64_encode(kmr_common::config::get_machine_uid()); };
  }
  if (!e.option) e.option = [](std::string_view k) { return kmr_common::config::Config::get_option(k); };
  return e;
}

std::string nonce() { return ipc::uuid_text(ipc::new_uuid_v4()); }

void log_ignored(const kmr_common::Result<std::string>& r, const char* site) {
  if (!r.ok()) KMR_LOG_DEBUG(logger, "{}, {}", r.error(), site);
}

}  // namespace

Verdict judge_answer(const PostAnswer& answer) {
  if (!answer.ok()) return {false, true, answer.error()};
  const auto& [status, body] = *answer;
  if (status < 200 || status > 299) {
    const bool retry = status == 408 || status == 429 || status >= 500;
    return {false, retry, "status " + std::to_string(status) + ": " + excerpt(body)};
  }
  const std::string trimmed = trim(body);
  if (trimmed.empty()) return {true, false, {}};
  const json v = json::parse(trimmed, nullptr, false);
  if (v.is_object()) {
    auto it = v.find("error");
    if (it != v.end() && it->is_string() && !it->get<std::string>().empty()) {
      return {false, true, "server error: " + excerpt(it->get<std::string>())};
    }
  }
  return {false, true, "unexpected response body: " + excerpt(body)};
}

std::string duration_text(std::chrono::milliseconds d) {
  const int64_t ms = std::max<int64_t>(0, d.count());
  if (ms == 0) return "0ns";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (const int64_t frac = ms % 1000; frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

asio::awaitable<kmr_common::Result<std::string>> post_audit_with_retry(AuditEnv env, std::string url, json record) {
  env = filled(std::move(env));
  const std::string text = record.dump();
  const auto start = env.clock->steady_now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - start); };
  for (int attempt = 1;; ++attempt) {
    const PostAnswer answer = co_await env.post(url, text);
    const Verdict v = judge_answer(answer);
    if (v.success) co_return std::string();  // a success's body is blank
    if (!v.retryable || attempt >= kMaxAttempts || elapsed() >= kRetryDeadline) {
      KMR_LOG_ERROR(logger, "Audit post dropped (attempt {}/{}, {} elapsed): {}", attempt, kMaxAttempts,
                    duration_text(elapsed()), v.message);
      co_return kmr_common::make_error(v.message);
    }
    KMR_LOG_WARN(logger, "Audit post failed (attempt {}/{}): {}", attempt, kMaxAttempts, v.message);
    const auto pause = attempt == 1 ? kFirstBackoff : kSecondBackoff;
    co_await env.timers->wait(static_cast<uint64_t>(std::chrono::milliseconds(pause).count()));
    if (elapsed() >= kRetryDeadline) {
      KMR_LOG_ERROR(logger, "Audit post dropped (attempt {}/{}, deadline passed during backoff): {}", attempt,
                    kMaxAttempts, v.message);
      co_return kmr_common::make_error(v.message);
    }
  }
}

bool add_file_list(std::vector<FileEntry> files, json& info) {
  const bool is_file = files.size() == 1 && files[0].name.empty();
  std::stable_sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.size > b.size; });
  info["num"] = files.size();
  json list = json::array();
  for (size_t i = 0; i < files.size() && i < kMaxFilesListed; ++i) list.push_back(json::array({files[i].name, files[i].size}));
  info["files"] = std::move(list);
  return is_file;
}

std::vector<FileEntry> file_audit_entries(std::vector<FileEntry> entries, bool remote_print) {
  if (remote_print) {
    for (auto& e : entries) e.name = "Remote print";
  }
  return entries;
}

std::string_view conn_type_text(SessionKind k) {
  switch (k) {
    case SessionKind::kRemote: return "remote";
    case SessionKind::kFileTransfer: return "file_transfer";
    case SessionKind::kPortForward: return "port_forward";
    case SessionKind::kViewCamera: return "view_camera";
    case SessionKind::kTerminal: return "terminal";
    case SessionKind::kUnknown: break;
  }
  return "unknown";
}

namespace {
struct InFlightCounts {
  std::mutex mu;
  std::map<std::string, size_t, std::less<>> n;
};
InFlightCounts& in_flight_counts() {
  static InFlightCounts c;
  return c;
}
}  // namespace

kmr_common::config::LogThrottle& in_flight_warning_gate() {
  static kmr_common::config::LogThrottle gate{std::chrono::seconds(60)};
  return gate;
}

std::shared_ptr<InFlightPlace> InFlightPlace::take(const std::string& address) {
  auto& c = in_flight_counts();
  std::lock_guard lock(c.mu);
  size_t& n = c.n[address];
  if (n >= kMaxInFlightPerAddress) return nullptr;
  ++n;
  return std::shared_ptr<InFlightPlace>(new InFlightPlace(address));
}

InFlightPlace::~InFlightPlace() {
  auto& c = in_flight_counts();
  std::lock_guard lock(c.mu);
  auto it = c.n.find(address_);
  if (it != c.n.end() && --it->second == 0) c.n.erase(it);
}

size_t InFlightPlace::in_flight(const std::string& address) {
  auto& c = in_flight_counts();
  std::lock_guard lock(c.mu);
  auto it = c.n.find(address);
  return it == c.n.end() ? 0 : it->second;
}

std::shared_ptr<InFlightPlace> ConnectionAudit::place() {
  auto p = InFlightPlace::take(peer_.ip);
  if (!p) {
    if (auto line = in_flight_warning_gate().line("audit record dropped: " + std::to_string(kMaxInFlightPerAddress) +
                                        " records of " + peer_.ip + " already in flight")) {
      KMR_LOG_WARN(logger, "{}", *line);
    }
  }
  return p;
}

// Connection records wait here for the one task that posts them in order.
struct ConnectionAudit::Queue {
  struct Record {
    std::string url;
    json body;
    std::shared_ptr<InFlightPlace> place;  // held until the post is done
  };
  // Nothing: the end mark, behind everything queued before it.
  using Item = std::optional<Record>;
  explicit Queue(const asio::any_io_executor& ex) : ch(ex, std::numeric_limits<size_t>::max()) {}
  // Fed from the connection task, drained on the poster's strand.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Item)> ch;
};

// Posts race their legs against time-outs; a strand keeps the completions of
// one race from running at once on a multi-threaded runtime.
ConnectionAudit::ConnectionAudit(asio::any_io_executor ex, AuditEnv env, int32_t conn_id)
    : ex_(asio::make_strand(ex)), env_(filled(std::move(env))), conn_id_(conn_id), queue_(std::make_shared<Queue>(ex_)) {
  asio::co_spawn(ex_, post_seq_loop(queue_, env_), [](std::exception_ptr) {});
}

ConnectionAudit::~ConnectionAudit() {
  if (closed_) return;
  // Posted, not sent here: a connection dropped while its runtime shuts down
  // must not touch a channel whose waiting poster is already gone.
  asio::post(ex_, [q = queue_] { (void)q->ch.try_send(boost::system::error_code{}, Queue::Item()); });
}

void ConnectionAudit::close() {
  if (closed_) return;
  closed_ = true;
  (void)queue_->ch.try_send(boost::system::error_code{}, Queue::Item());
}

void ConnectionAudit::init_urls() {
  const std::string api = env_.option("api-server");
  const std::string custom = env_.option("custom-rendezvous-server");
  // Connection records belong to the API server like the others; the
  // rendezvous host alone names no web service.
  conn_url_ = common::get_audit_url(api, custom, "conn");
  file_url_ = common::get_audit_url(api, custom, "file");
}

json ConnectionAudit::common_fields() const {
  json j = json::object();
  j["id"] = env_.device_id();
  j["uuid"] = env_.machine_uid();
  j["conn_id"] = conn_id_;
  return j;
}

void ConnectionAudit::post_conn(json object) {
  if (conn_url_.empty()) return;
  object.update(common_fields());
  object["session_id"] = peer_.session_id;
  object["nonce"] = nonce();
  if (closed_) return;
  auto p = place();
  if (!p) return;
  const bool queued = queue_->ch.try_send(boost::system::error_code{},
                                          Queue::Item(Queue::Record{conn_url_, std::move(object), std::move(p)}));
  if (!queued) KMR_LOG_DEBUG(logger, "audit queue closed, {}", "vuzadozedid::server::connection:audit.cpp");
}

namespace {
asio::awaitable<void> post_detached(AuditEnv env, std::string url, json record, std::shared_ptr<InFlightPlace>) {
  const auto r = co_await post_audit_with_retry(std::move(env), std::move(url), std::move(record));
  log_ignored(r, "vuzadozedid::server::connection:audit.cpp");
}
}  // namespace

void ConnectionAudit::spawn(std::string url, json record) {
  auto p = place();
  if (!p) return;
  asio::co_spawn(ex_, post_detached(env_, std::move(url), std::move(record), std::move(p)),
                 [](std::exception_ptr) {});
}

void ConnectionAudit::post_file(int type, std::string path, std::vector<FileEntry> files, json info) {
  if (file_url_.empty()) return;
  if (!info.is_object()) info = json::object();
  const bool is_file = add_file_list(std::move(files), info);
  info["ip"] = peer_.ip;
  info["name"] = peer_.name;
  json r = common_fields();
  r["peer_id"] = peer_.id;
  r["type"] = type;
  r["path"] = std::move(path);
  r["is_file"] = is_file;
  r["info"] = info.dump();
  r["nonce"] = nonce();
  spawn(file_url_, std::move(r));
}

void ConnectionAudit::post_alarm(int typ, json info) {
  const std::string url =
      common::get_audit_url(env_.option("api-server"), env_.option("custom-rendezvous-server"), "alarm");
  if (url.empty()) return;
  json r = json::object();
  r["id"] = env_.device_id();
  r["uuid"] = env_.machine_uid();
  r["info"] = info.dump();
  r["typ"] = typ;
  r["conn_id"] = conn_id_;
  r["nonce"] = nonce();
  if ((typ == 0 || typ == 10) && !peer_.audit_ref.empty()) r["conn_audit_ref"] = peer_.audit_ref;
  spawn(url, std::move(r));
}

void ConnectionAudit::post_scope_violation(std::string_view message_name, SessionKind kind) {
  post_alarm(9, json{{"id", peer_.id},
                     {"name", peer_.name},
                     {"ip", peer_.ip},
                     {"conn_type", conn_type_text(kind)},
                     {"message", message_name}});
}

asio::awaitable<void> ConnectionAudit::post_seq_loop(std::shared_ptr<Queue> q, AuditEnv env) {
  for (;;) {
    auto [ec, item] = co_await q->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) break;
    const auto r = co_await post_audit_with_retry(env, std::move(item->url), std::move(item->body));
    log_ignored(r, "vuzadozedid::server::connection:audit.cpp");
    item.reset();  // its place goes before the next record waits
  }
  KMR_LOG_DEBUG(logger, "post_seq_loop exited");
}

}  // namespace marivolte::server::audit
