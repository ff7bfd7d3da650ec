#include "scripted_proxy.hpp"

#include "accept_loop.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

extern char** environ;

namespace kmr_fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ScriptedProxy::Impl {
  ScriptedProxyOptions opts;
  std::unique_ptr<asio::ssl::context> tls;
};

namespace {

// One connection, blocking, on its own thread: the proxy sees few connections.
template <class S>
void serve(S& s, const ScriptedProxyOptions& opts, const std::function<void(std::string)>& record) {
  boost::system::error_code ec;
  asio::streambuf buf(64 * 1024);
  size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec) return;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<ptrdiff_t>(n));
  buf.consume(n);
  record(head);
  if (opts.close_after_head) return;
  char chunk[16384];
  if (opts.response.empty()) {
    // Stalls: holds the connection, answering nothing, until the client or stop() ends it.
    while (!ec) s.read_some(asio::buffer(chunk), ec);
    return;
  }
  asio::write(s, asio::buffer(opts.response), ec);
  if (ec || opts.response.find(" 200 ") == std::string::npos) return;
  // The tunnel: echo everything, bytes that came with the head first.
  if (buf.size() > 0) {
    asio::write(s, buf.data(), ec);
    buf.consume(buf.size());
  }
  for (;;) {
    size_t got = s.read_some(asio::buffer(chunk), ec);
    if (ec) return;
    asio::write(s, asio::buffer(chunk, got), ec);
    if (ec) return;
  }
}

}  // namespace

ScriptedProxy::ScriptedProxy(ScriptedProxyOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.tls_cert_key) impl_->tls = server_tls(*impl_->opts.tls_cert_key);
  loop_ = std::make_unique<AcceptLoop>([this](tcp::socket& s) {
    auto record = [this](std::string h) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(h));
    };
    serve_plain_or_tls(s, impl_->tls.get(), [&](auto& stream) { serve(stream, impl_->opts, record); });
  });
}

ScriptedProxy::~ScriptedProxy() { stop(); }

void ScriptedProxy::stop() { loop_->stop(); }
uint16_t ScriptedProxy::port() const { return loop_->port(); }
int ScriptedProxy::connections() const { return loop_->connections(); }

std::vector<std::string> ScriptedProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool wait_for_port(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 500; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<ChildProcess> start_real_proxy(const std::string& kind, uint16_t port, const std::string& dir,
                                             std::optional<uint16_t> connect_port) {
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (kind == "http") {
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream out(conf, std::ios::trunc);
    out << "User nobody\nGroup nogroup\nPort " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Critical\n";
    if (connect_port) out << "ConnectPort " << *connect_port << "\n";
    out.close();
    if (!out) return std::nullopt;
    argv = {"tinyproxy", "-d", "-c", conf};
  }
  auto proc = ChildProcess::start(argv);
  if (!proc || !wait_for_port(port)) return std::nullopt;
  return proc;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return ChildProcess(pid);
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::optional<std::pair<std::string, std::string>> make_self_signed_cert(const std::string& dir) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                    key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return std::pair{cert, key};
}

std::optional<std::pair<std::string, std::string>> make_ca_signed_cert(const std::string& dir,
                                                                       const std::string& alt_name) {
  const std::string ca = dir + "/ca.pem", ca_key = dir + "/ca-key.pem", csr = dir + "/leaf.csr",
                    cert = dir + "/leaf.pem", key = dir + "/leaf-key.pem", ext = dir + "/leaf.ext";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=veltrano-test-ca -keyout '" +
                    ca_key + "' -out '" + ca + "' >/dev/null 2>&1 && printf 'subjectAltName=" + alt_name +
                    "\n' > '" + ext + "' && openssl req -newkey rsa:2048 -nodes -subj /CN=leaf -keyout '" + key +
                    "' -out '" + csr + "' >/dev/null 2>&1 && openssl x509 -req -days 2 -in '" + csr + "' -CA '" + ca +
                    "' -CAkey '" + ca_key + "' -CAcreateserial -extfile '" + ext + "' -out '" + cert +
                    "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return std::pair{cert, key};
}

}  // namespace kmr_fakes
