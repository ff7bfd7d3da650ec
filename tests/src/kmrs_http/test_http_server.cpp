#include "tests/src/kmrs_http/test_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>

namespace marivolte::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

kmr_common::Result<TestPki> TestPki::make(const std::filesystem::path& dir) {
  TestPki p;
  p.dir = dir;
  p.ca_cert = dir / "ca.pem";
  p.server_cert = dir / "server.pem";
  p.server_key = dir / "server.key";
  const std::string d = dir.string();
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=veltrano-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return kmr_common::make_error("openssl could not make the test PKI");
  return p;
}

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acc{io};
  std::unique_ptr<asio::ssl::context> ssl;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  CannedResponse canned;
  std::vector<SeenRequest> seen;

  template <class S>
  void serve(S& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buf);
    SeenRequest r;
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    std::string version;
    first >> r.method >> r.target >> version;
    size_t content_length = 0;
    while (std::getline(in, line) && line != "\r") {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::string lname = name;
      for (auto& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lname == "content-length") content_length = std::stoul(value);
      r.headers.emplace_back(name, value);
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.size() < content_length) {
      std::string rest(content_length - body.size(), '\0');
      asio::read(s, asio::buffer(rest), ec);
      body += rest;
    }
    r.body = body;
    CannedResponse reply;
    {
      std::lock_guard g(mu);
      seen.push_back(r);
      reply = canned;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    asio::write(s, asio::buffer(out), ec);
  }

  void loop() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acc.accept(sock, ec);
      if (ec || stopping) return;
      if (ssl) {
        asio::ssl::stream<tcp::socket> tls(std::move(sock), *ssl);
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          serve(tls);
          tls.shutdown(ec);
        }
      } else {
        serve(sock);
        sock.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {}
TestHttpServer::~TestHttpServer() { stop(); }

kmr_common::Result<std::unique_ptr<TestHttpServer>> TestHttpServer::start(const TestPki* tls) {
  std::unique_ptr<TestHttpServer> s(new TestHttpServer());
  Impl& im = *s->impl_;
  boost::system::error_code ec;
  im.acc.open(tcp::v4(), ec);
  if (!ec) im.acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  if (!ec) im.acc.listen(16, ec);
  if (ec) return kmr_common::make_error(ec.message());
  if (tls) {
    im.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    im.ssl->use_certificate_chain_file(tls->server_cert.string(), ec);
    if (!ec) im.ssl->use_private_key_file(tls->server_key.string(), asio::ssl::context::pem, ec);
    if (ec) return kmr_common::make_error(ec.message());
    s->tls_ = true;
  }
  s->port_ = im.acc.local_endpoint().port();
  im.thread = std::thread([&im] { im.loop(); });
  return s;
}

void TestHttpServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  // Wakes the blocking accept.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->thread.join();
  impl_->acc.close(ec);
}

std::string TestHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::respond(CannedResponse r) {
  std::lock_guard g(impl_->mu);
  impl_->canned = std::move(r);
}

std::vector<SeenRequest> TestHttpServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

}  // namespace marivolte::testing
