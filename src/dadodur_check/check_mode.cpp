#include "dadodur_check/check_mode.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/bytes_codec.hpp"

namespace marivolte::dadodur_check {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::ipc"};

// Largest frame we read back: a configuration is a few hundred bytes; 1 MiB
// leaves room for any list of codecs without trusting the peer's length.
constexpr size_t kMaxFrame = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

kmr_common::Result<int> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return kmr_common::make_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kmr_common::make_error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return kmr_common::make_error("connect " + path + ": " + std::strerror(e));
  }
  return fd;
}

}  // namespace

kmr_common::Status send_data(int fd, const ipc::Data& d) {
  const std::string text = ipc::serialize_ipc_data(d);
  std::vector<uint8_t> out;
  kmr_common::BytesCodec codec;
  KMR_TRY(codec.encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out));
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kmr_common::make_error(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

kmr_common::Result<ipc::Data> read_data(int fd, std::chrono::milliseconds wait) {
  kmr_common::BytesCodec codec;
  codec.set_packet_limit(kMaxFrame);
  kmr_common::ReadBuffer buf;
  for (;;) {
    KMR_TRY_ASSIGN(auto frame, codec.decode(buf));
    if (frame) {
      auto d = ipc::deserialize_ipc_data(frame->view());
      return std::move(d).to_result();
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return kmr_common::make_error("no answer from the server");
    if (r < 0) return kmr_common::make_error(std::string("poll: ") + std::strerror(errno));
    KMR_TRY_ASSIGN(auto room, buf.prepare(4096));
    const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kmr_common::make_error("connection closed");
    buf.commit(static_cast<size_t>(n));
  }
}

kmr_common::Status deliver_dadodur_config(const std::string& socket_path, const std::string& json, int attempts,
                                          std::chrono::milliseconds wait) {
  auto sent = dadodur::dadodur_config_from_json(json);
  if (!sent.ok()) return kmr_common::make_error("not a configuration: " + sent.error());
  std::string last = "no attempt";
  for (int i = 1; i <= attempts; ++i) {
    auto fd = connect_unix(socket_path);
    if (!fd.ok()) {
      last = fd.error();
      continue;
    }
    Fd guard{fd.value()};
    if (auto s = send_data(guard.fd, ipc::data::DaDodurConfig{json}); !s.ok()) {
      last = s.error();
      continue;
    }
    auto answer = read_data(guard.fd, wait);
    if (!answer.ok()) {
      last = answer.error();
      continue;
    }
    const auto* echo = std::get_if<ipc::data::DaDodurConfig>(&answer.value());
    if (echo && echo->value) {
      auto adopted = dadodur::dadodur_config_from_json(*echo->value);
      if (adopted.ok() && adopted.value() == sent.value()) return {};
    }
    last = "the server holds another configuration";
    KMR_LOG_WARN(logger, "dadodur config not confirmed, attempt {}: {}", i, last);
  }
  return kmr_common::make_error("failed to deliver dadodur config: " + last);
}

int run_check_dadodur_config_mode() {
  return run_check_dadodur_config_mode(kmr_common::config::Config::ipc_path(""));
}

int run_check_dadodur_config_mode(const std::string& socket_path) {
  const std::string json = dadodur::check_available();
  if (json.empty()) return 1;
  auto s = deliver_dadodur_config(socket_path, json);
  if (!s.ok()) {
    KMR_LOG_ERROR(logger, "{}", s.error());
    return 1;
  }
  return 0;
}

ipc::Data answer_dadodur_config(const ipc::data::DaDodurConfig& msg, dadodur::HwConfigState& state) {
  if (msg.value) (void)state.set_config(*msg.value);  // a refusal is logged there
  auto held = state.get_config();
  ipc::data::DaDodurConfig reply;
  if (held) reply.value = dadodur::dadodur_config_to_json(*held, false);
  return reply;
}

}  // namespace marivolte::dadodur_check
