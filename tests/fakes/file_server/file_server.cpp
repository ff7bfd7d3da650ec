#include "tests/fakes/file_server/file_server.hpp"

#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <condition_variable>
#include <istream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/fakes/http_listener/http_listener.hpp"

namespace marivolte::testing {

namespace asio = boost::asio;

struct FileServer::Impl {
  std::unique_ptr<HttpListener> listener;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // A stall is active while entered > released; release() ends the active one only.
  int stalls_entered = 0;
  int stalls_released = 0;
  std::map<std::string, FileRoute> routes;
  std::vector<std::string> seen;

  void serve(HttpConnection& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    s.read_until(buf, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buf);
    std::string line, method, target;
    std::getline(in, line);
    std::istringstream(line) >> method >> target;
    FileRoute r;
    {
      std::lock_guard g(mu);
      seen.push_back(method + " " + target);
      auto it = routes.find(target);
      if (it != routes.end()) {
        r = it->second;
      } else {
        r.status = 404;
        r.body = "<h1>Not Found</h1>";
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nConnection: close\r\n";
    if (!r.close_delimited) head += "Content-Length: " + r.content_length.value_or(std::to_string(r.body.size())) + "\r\n";
    head += "\r\n";
    s.write(asio::buffer(head), ec);
    if (ec || method == "HEAD") return;
    const size_t first = std::min(r.body.size(), r.stall_after.value_or(r.body.size()));
    s.write(asio::buffer(r.body.data(), first), ec);
    if (ec) return;
    if (r.stall_after) {
      std::unique_lock g(mu);
      const int mine = ++stalls_entered;
      cv.wait(g, [&] { return stopping || stalls_released >= mine; });
      if (stopping) return;
    }
    s.write(asio::buffer(r.body.data() + first, r.body.size() - first), ec);
  }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {}
FileServer::~FileServer() { stop(); }

kmr_common::Result<std::unique_ptr<FileServer>> FileServer::start(const ServerCert* tls) {
  std::unique_ptr<FileServer> s(new FileServer());
  Impl& im = *s->impl_;
  const TlsFiles files{tls != nullptr ? tls->cert : std::filesystem::path{}, tls != nullptr ? tls->key : std::filesystem::path{}};
  KMR_TRY_ASSIGN(im.listener, HttpListener::start(tls != nullptr ? &files : nullptr,
                                                  [&im](HttpConnection& c) { im.serve(c); }));
  return s;
}

void FileServer::stop() {
  if (!impl_->listener) return;
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->listener->stop();
}

std::string FileServer::base_url() const {
  return impl_->listener->base_url();
}

void FileServer::route(const std::string& path, FileRoute r) {
  std::lock_guard g(impl_->mu);
  impl_->routes[path] = std::move(r);
}

void FileServer::release() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stalls_released = impl_->stalls_entered;
  }
  impl_->cv.notify_all();
}

std::vector<std::string> FileServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

bool FileServer::wait_stalled(int max_polls) const {
  for (int i = 0; i < max_polls; ++i) {
    {
      std::lock_guard g(impl_->mu);
      if (impl_->stalls_entered > impl_->stalls_released) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace marivolte::testing
