#include "core_main/ipc_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/translate.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/bytes_codec.hpp"

namespace marivolte::core_main::ipc {

namespace data = marivolte::ipc::data;
using marivolte::ipc::Data;
using namespace std::chrono_literals;
static const kmr_common::log::Logger logger{"vuzadozedid::ipc"};

namespace {
thread_local bool g_route_to_user = false;

// An IPC answer is a small JSON text; anything larger is refused unread.
constexpr size_t kMaxIpcFrame = 64 * 1024 * 1024;

kmr_common::Error sys_error(std::string_view what) {
  return kmr_common::make_error(std::string(what) + ": " + std::strerror(errno));
}

bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, static_cast<int>(limit.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// The uid of the logged-in user's --server process, when exactly one runs.
std::optional<uid_t> user_server_uid() {
  auto exe = marivolte::common::current_exe();
  if (!exe) return std::nullopt;
  std::optional<uid_t> found;
  for (const auto& p : marivolte::common::list_processes()) {
    if (p.exe != exe->string() || p.args.size() < 2 || p.args[1] != "--server" || !p.uid || *p.uid == 0) continue;
    if (found && *found != *p.uid) return std::nullopt;
    found = p.uid;
  }
  return found;
}
}  // namespace

bool route_ipc_to_user_server() { return g_route_to_user; }
void set_route_ipc_to_user_server(bool v) { g_route_to_user = v; }

std::string socket_path(std::string_view postfix) {
  using kmr_common::config::ConfigPaths;
  if (postfix.empty() && g_route_to_user && geteuid() == 0) {
    if (auto uid = user_server_uid()) return ConfigPaths::ipc_path_for_uid(*uid, postfix);
  }
  return ConfigPaths::ipc_path(postfix);
}

kmr_common::Result<Connection> Connection::connect(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return kmr_common::make_error("IPC socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys_error("socket");
  Connection c(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return sys_error("connect " + path);
    if (!wait_fd(fd, POLLOUT, limit)) return kmr_common::make_error("connect timed out: " + path);
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return kmr_common::make_error("connect " + path + ": " + std::strerror(err));
  }
  return c;
}

Connection::Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), codec_(o.codec_), buf_(std::move(o.buf_)) {}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

kmr_common::Status Connection::send(const Data& d, std::chrono::milliseconds limit) {
  std::string text = marivolte::ipc::serialize_ipc_data(d);
  std::vector<uint8_t> frame;
  auto encoded = kmr_common::BytesCodec().encode(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), frame);
  // Frames may carry a password or a PIN: wipe the copies once written.
  struct Wipe {
    std::string& t;
    std::vector<uint8_t>& f;
    ~Wipe() {
      sodium_memzero(t.data(), t.size());
      sodium_memzero(f.data(), f.size());
    }
  } wipe{text, frame};
  KMR_TRY(encoded);
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd_, POLLOUT, limit)) return kmr_common::make_error("IPC send timed out");
      continue;
    }
    return sys_error("IPC send");
  }
  return {};
}

kmr_common::Result<std::optional<Data>> Connection::next(std::chrono::milliseconds limit) {
  auto& codec = codec_;
  auto& buf = buf_;
  codec.set_packet_limit(kMaxIpcFrame);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    KMR_TRY_ASSIGN(auto frame, codec.decode(buf));
    if (frame) {
      std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
      KMR_TRY_ASSIGN(auto d, marivolte::ipc::deserialize_ipc_data(text).to_result());
      return std::optional<Data>(std::move(d));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_fd(fd_, POLLIN, left)) return kmr_common::make_error("IPC receive timed out");
    KMR_TRY_ASSIGN(auto room, buf.prepare(4096));
    ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    if (n == 0) return std::optional<Data>();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        buf.commit(0);
        continue;
      }
      return sys_error("IPC receive");
    }
    buf.commit(static_cast<size_t>(n));
  }
}

kmr_common::Status send_url_scheme(const std::string& link) {
  KMR_TRY_ASSIGN(auto c, Connection::connect(socket_path("_url"), 1000ms));
  return c.send(data::UrlLink{link}, 1000ms);
}

common::UrlLinkHandoff url_link_handoff() {
  return {send_url_scheme, [](const std::string& link) { (void)common::run_me({link}); }};
}

kmr_common::Result<std::optional<std::string>> get_config(const std::string& name, std::chrono::milliseconds limit) {
  KMR_TRY_ASSIGN(auto c, Connection::connect(socket_path(""), limit));
  KMR_TRY(c.send(data::Config{name, std::nullopt}, limit));
  KMR_TRY_ASSIGN(auto reply, c.next(limit));
  if (reply) {
    if (auto* cfg = std::get_if<data::Config>(&*reply); cfg != nullptr && cfg->name == name) return cfg->value;
  }
  return std::optional<std::string>();
}

std::string get_id() {
  using kmr_common::config::Config;
  auto id = get_config("id", 1000ms);
  if (id.ok() && id->has_value() && !(*id)->empty()) {
    if (auto salt = get_config("salt", 1000ms); salt.ok() && salt->has_value()) Config::set_salt(**salt);
    if (Config::get_id() != **id) {
      Config::set_key_confirmed(false);
      (void)Config::set_id(**id);
    }
    return **id;
  }
  return Config::get_id();
}

std::map<std::string, std::string> get_options() {
  using kmr_common::config::Config;
  auto ask = [&]() -> kmr_common::Result<std::optional<std::map<std::string, std::string>>> {
    KMR_TRY_ASSIGN(auto c, Connection::connect(socket_path(""), 1000ms));
    KMR_TRY(c.send(data::Options{std::nullopt}, 1000ms));
    KMR_TRY_ASSIGN(auto reply, c.next(1000ms));
    if (reply) {
      if (auto* o = std::get_if<data::Options>(&*reply); o != nullptr && o->value) return o->value;
    }
    return std::optional<std::map<std::string, std::string>>();
  };
  auto r = ask();
  if (r.ok() && r->has_value()) {
    Config::set_options(**r);
    return **r;
  }
  return Config::get_options();
}

kmr_common::Status set_options(const std::map<std::string, std::string>& options) {
  KMR_TRY_ASSIGN(auto c, Connection::connect(socket_path(""), 1000ms));
  KMR_TRY(c.send(data::Options{options}, 1000ms));
  KMR_TRY_ASSIGN(auto reply, c.next(1000ms));
  if (!reply || !std::holds_alternative<data::Options>(*reply)) {
    return kmr_common::make_error("the background server did not confirm the options");
  }
  return {};
}

void set_option(const std::string& key, const std::string& value) {
  auto options = get_options();
  if (value.empty()) options.erase(key);
  else options[key] = value;
  if (auto r = set_options(options); !r.ok()) KMR_LOG_DEBUG(logger, "Failed to set options: {}", r.error());
}

kmr_common::Status set_permanent_password(const std::string& password) {
  if (kmr_common::config::is_disable_change_permanent_password()) {
    return kmr_common::make_error("Changing permanent password is disabled");
  }
  KMR_TRY_ASSIGN(auto c, Connection::connect(socket_path(""), 1000ms));
  KMR_TRY(c.send(data::Config{"permanent-password", password}, 1000ms));
  KMR_TRY_ASSIGN(auto reply, c.next(1000ms));
  if (reply) {
    if (auto* cfg = std::get_if<data::Config>(&*reply);
        cfg != nullptr && cfg->name == "permanent-password" && cfg->value &&
        marivolte::common::trim(*cfg->value) == "Y") {
      return {};
    }
  }
  return kmr_common::make_error("Changing permanent password was rejected by daemon");
}

kmr_common::Status set_unlock_pin(const std::string& pin_in, bool translate) {
  const std::string pin(marivolte::common::trim(pin_in));
  size_t chars = 0;
  for (unsigned char c : pin) chars += (c & 0xC0) != 0x80;
  if (chars > 0 && chars < 4) {
    if (translate) return kmr_common::make_error(marivolte::common::translate_sys_locale("Requires at least {4} characters"));
    return kmr_common::make_error("Requires at least 4 characters");
  }
  if (chars > 128) return kmr_common::make_error("No more than 128 characters");
  KMR_TRY(kmr_common::config::Config::set_unlock_pin(pin));
  KMR_TRY_ASSIGN(auto c, Connection::connect(socket_path(""), 1000ms));
  return c.send(data::Config{"unlock-pin", pin}, 1000ms);
}

}  // namespace marivolte::core_main::ipc
