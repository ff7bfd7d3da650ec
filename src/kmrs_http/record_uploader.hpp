// The upload of screen recordings to the API server while they are written:
// "/api/record" POSTs of four kinds ("new", "part", "tail", "remove") with
// their fields as query pairs and the file bytes as the raw body.
//
// Lifecycle: one uploader per upload thread, made on that thread (making
// its client may probe the server), fed the recorder's events in order,
// dropped with the thread. Not shared: every call comes from that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"

namespace marivolte::kmrs_http {

// A growing file is sent once this much is new, at most once a second.
inline constexpr uint64_t kMinRecordPartBytes = uint64_t{1} << 20;
inline constexpr std::chrono::seconds kMinRecordPartInterval{1};
// What one part carries at most; the rest follows in the next parts, so a
// large file never sits in memory whole.
inline constexpr uint64_t kMaxRecordPartBytes = uint64_t{8} << 20;
inline constexpr size_t kRecordTailBytes = 1024;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class RecordUploader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RecordUploader(std::string api_server, std::shared_ptr<HttpClient> client, Clock now = {});
  // The product's: the client made for the API server's "/api/login-options".
  static RecordUploader for_api_server(std::string api_server);

  // Fails when sending fails, the status is 400 or more, or the reply is a
  // JSON object with "error" (its JSON form is the error text).
  kmr_common::Status send_request(const QueryPairs& query, std::string body);
  // Sends what is new in the file as parts when due (forced: everything up
  // to the size the file had when called).
  kmr_common::Status upload_part(bool force);

  // The recorder's events; an error stops the file's upload and is logged.
  void on_new_file(const std::string& path);
  void on_data_written();
  void on_file_finished();
  void on_file_removed();

  bool uploading() const { return uploading_; }
  uint64_t offset() const { return offset_; }

 private:
  kmr_common::Status start_file(const std::string& path);
  kmr_common::Status send_tail();
  void stop_on_error(const kmr_common::Status& st);

  std::string api_;
  std::shared_ptr<HttpClient> client_;
  Clock now_;
  std::string path_;
  std::string name_;
  uint64_t offset_ = 0;
  std::chrono::steady_clock::time_point last_upload_{};
  bool uploading_ = false;
};

}  // namespace marivolte::kmrs_http
