// The blocking IPC requests that the command line makes of the background
// server and of a running main window.
//
// One connection per request to the Unix socket of a postfix ("" for the
// background server's main socket, "_url" for the main window's URL-link
// socket); each message is one Data JSON text in one frame. Time limits are
// explicit and nothing blocks longer. Called on the command line's main
// thread; `route_ipc_to_user_server` is thread-local.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/device_info.hpp"
#include "ipc/data.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/bytes_codec.hpp"

namespace marivolte::core_main::ipc {

// While true and running as root, the main socket (empty postfix) of the
// logged-in user's --server process is used instead of root's own.
bool route_ipc_to_user_server();
void set_route_ipc_to_user_server(bool v);

// The socket path of a postfix for this process (routing applied).
std::string socket_path(std::string_view postfix);

// One connected request channel.
class Connection {
 public:
  static kmr_common::Result<Connection> connect(const std::string& path, std::chrono::milliseconds limit);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) = delete;
  Connection(const Connection&) = delete;
  ~Connection();
  kmr_common::Status send(const marivolte::ipc::Data& d, std::chrono::milliseconds limit);
  // The next message, nothing at the end of the stream.
  kmr_common::Result<std::optional<marivolte::ipc::Data>> next(std::chrono::milliseconds limit);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
  kmr_common::BytesCodec codec_;
  kmr_common::ReadBuffer buf_;
};

kmr_common::Status send_url_scheme(const std::string& link);
// The hand-off of a link to the running main window, or to a new instance.
common::UrlLinkHandoff url_link_handoff();
kmr_common::Result<std::optional<std::string>> get_config(const std::string& name, std::chrono::milliseconds limit);
std::string get_id();
std::map<std::string, std::string> get_options();
kmr_common::Status set_options(const std::map<std::string, std::string>& options);
void set_option(const std::string& key, const std::string& value);
kmr_common::Status set_permanent_password(const std::string& password);
kmr_common::Status set_unlock_pin(const std::string& pin, bool translate);

}  // namespace marivolte::core_main::ipc
