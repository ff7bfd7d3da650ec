// A file server on 127.0.0.1 for download tests, plain HTTP or HTTPS with a
// certificate the test made. Each path answers with its scripted status and
// body, and may misbehave the way a hostile or broken server does: announce
// a length it does not keep, send no length at all, or stall after a number
// of body bytes until released. Unknown paths get a short 404 page. HEAD gets
// the headers only. One connection at a time, one request per connection, on
// an owned thread; stop() or the destructor wakes a stall and joins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::testing {

struct FileRoute {
  int status = 200;
  std::string body;
  // Sent as Content-Length instead of the body's true length.
  std::optional<std::string> content_length;
  // No Content-Length: the body ends when the connection closes.
  bool close_delimited = false;
  // Sends this many body bytes, then waits for release() or stop().
  std::optional<size_t> stall_after;
};

struct ServerCert {
  std::filesystem::path cert, key;
};

class FileServer {
 public:
  static kmr_common::Result<std::unique_ptr<FileServer>> start(const ServerCert* tls = nullptr);
  ~FileServer();
  void stop();
  std::string base_url() const;
  void route(const std::string& path, FileRoute r);
  // Lets the stalled answer go on; a later request stalls again.
  void release();
  // "METHOD /target" of every request so far.
  std::vector<std::string> requests() const;
  // Waits (bounded by `max_polls` rounds of 10 ms) until a request sits in a
  // stall that was not released yet.
  bool wait_stalled(int max_polls = 500) const;

 private:
  struct Impl;
  FileServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace marivolte::testing
