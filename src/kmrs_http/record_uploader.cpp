#include "kmrs_http/record_uploader.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/json_strict.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/client_factory.hpp"
#include "kmrs_http/stream_transfer.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::record"};

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

namespace {

Result<std::string> read_range(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot open " + path + ": " + std::strerror(errno));
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return make_error("cannot seek in " + path);
  std::string out(static_cast<size_t>(length), '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  if (in.bad()) return make_error("cannot read " + path);
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

RecordUploader::RecordUploader(std::string api_server, std::shared_ptr<HttpClient> client, Clock now)
    : api_(std::move(api_server)), client_(std::move(client)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

RecordUploader RecordUploader::for_api_server(std::string api_server) {
  auto client = create_http_client_with_url(api_server + "/api/login-options");
  return RecordUploader(std::move(api_server), std::move(client));
}

Status RecordUploader::send_request(const QueryPairs& query, std::string body) {
  const std::string base = api_ + "/api/record";  // the parsed view points into it
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return make_error(parsed.error().message());
  boost::urls::url url(*parsed);
  url.set_encoded_query(form_urlencoded(query));
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(url.buffer());
  req.body = std::move(body);
  auto [resp, err] = client_->send(req);
  if (!resp) return make_error(err.text);
  if (resp->status >= 400) return make_error("HTTP status " + status_display(resp->status));
  // Read as every API answer is: strictly, and no deeper than the parser's
  // limit. A body that is not JSON at all still counts as success.
  auto answer = common::parse_strict_value(resp->body);
  if (!answer.ok()) {
    if (!nlohmann::json::accept(resp->body)) return {};
    return make_error("The record server's answer cannot be read: " + answer.error());
  }
  const nlohmann::json& v = *answer;
  if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end()) return make_error(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {};
}

Status RecordUploader::upload_part(bool force) {
  if (!force && now_() - last_upload_ < kMinRecordPartInterval) return {};
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path_, ec);
  if (ec) return make_error("cannot open " + path_ + ": " + ec.message());
  if (offset_ >= size) return {};
  if (!force && size - offset_ < kMinRecordPartBytes) return {};
  // Unforced, one part per call; forced, parts until the size seen above.
  do {
    const uint64_t length = std::min(size - offset_, kMaxRecordPartBytes);
    KMR_TRY_ASSIGN(std::string bytes, read_range(path_, offset_, length));
    if (bytes.empty()) return make_error("cannot read " + path_ + ": it shrank");
    const uint64_t got = bytes.size();
    KMR_TRY(send_request({{"type", "part"}, {"file", name_}, {"offset", std::to_string(offset_)},
                          {"length", std::to_string(got)}},
                         std::move(bytes)));
    offset_ += got;
    last_upload_ = now_();
  } while (force && offset_ < size);
  return {};
}

Status RecordUploader::start_file(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.has_filename()) return make_error("can't parse filepath:" + path);
  const std::string name = p.filename().string();
  if (name.empty()) return make_error("can't parse filename:" + path);
  path_ = path;
  name_ = name;
  offset_ = 0;
  last_upload_ = now_();
  uploading_ = true;
  return send_request({{"type", "new"}, {"file", name_}}, std::string());
}

Status RecordUploader::send_tail() {
  KMR_TRY_ASSIGN(std::string head, read_range(path_, 0, kRecordTailBytes));
  const std::string length = std::to_string(head.size());
  KMR_TRY(send_request({{"type", "tail"}, {"file", name_}, {"offset", "0"}, {"length", length}}, std::move(head)));
  KMR_LOG_INFO(logger, "upload success, file: {}", name_);
  return {};
}

void RecordUploader::stop_on_error(const Status& st) {
  if (st.ok()) return;
  uploading_ = false;
  KMR_LOG_ERROR(logger, "upload stop: {}", st.error());
}

void RecordUploader::on_new_file(const std::string& path) { stop_on_error(start_file(path)); }

void RecordUploader::on_data_written() {
  if (uploading_) stop_on_error(upload_part(false));
}

void RecordUploader::on_file_finished() {
  if (!uploading_) return;
  Status st = upload_part(true);
  if (st.ok()) st = send_tail();
  stop_on_error(st);
  // The file's upload is over either way.
  uploading_ = false;
}

void RecordUploader::on_file_removed() {
  if (!uploading_) return;
  stop_on_error(send_request({{"type", "remove"}, {"file", name_}}, std::string()));
  uploading_ = false;
}

}  // namespace marivolte::kmrs_http
