#include "tests/src/kmrs_http/test_http_server.hpp"

#include <boost/asio/streambuf.hpp>

#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>

#include "tests/fakes/http_listener/http_listener.hpp"

namespace marivolte::testing {

namespace asio = boost::asio;

kmr_common::Result<TestPki> TestPki::make(const std::filesystem::path& dir, const std::string& dns_name) {
  TestPki p;
  p.dir = dir;
  p.ca_cert = dir / "ca.pem";
  p.server_cert = dir / "server.pem";
  p.server_key = dir / "server.key";
  const std::string d = dir.string();
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1" << (dns_name.empty() ? "" : ",DNS:" + dns_name)
                                 << "\nbasicConstraints=CA:FALSE\n";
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
  std::unique_ptr<HttpListener> listener;
  mutable std::mutex mu;
  CannedResponse canned;
  std::vector<SeenRequest> seen;

  void serve(HttpConnection& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    s.read_until(buf, "\r\n\r\n", ec);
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
      s.read(asio::buffer(rest), ec);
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
    s.write(asio::buffer(out), ec);
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {}
TestHttpServer::~TestHttpServer() { stop(); }

kmr_common::Result<std::unique_ptr<TestHttpServer>> TestHttpServer::start(const TestPki* tls,
                                                                          const std::string& address, uint16_t port) {
  std::unique_ptr<TestHttpServer> s(new TestHttpServer());
  Impl& im = *s->impl_;
  const TlsFiles files{tls != nullptr ? tls->server_cert : std::filesystem::path{},
                       tls != nullptr ? tls->server_key : std::filesystem::path{}};
  KMR_TRY_ASSIGN(im.listener, HttpListener::start(tls != nullptr ? &files : nullptr,
                                                  [&im](HttpConnection& c) { im.serve(c); }, address, port));
  s->tls_ = tls != nullptr;
  s->port_ = im.listener->port();
  return s;
}

void TestHttpServer::stop() {
  if (impl_->listener) impl_->listener->stop();
}

std::string TestHttpServer::base_url() const {
  return impl_->listener ? impl_->listener->base_url() : std::string();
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
