// One streamed HTTP exchange over libcurl (curl_transfers.hpp) that a cancel signal can stop at
// any wait: the body arrives chunk by chunk through a callback instead of
// being collected, so a download's memory does not grow with its size.
//
// The transfer blocks its calling thread (a job's own thread). The cancel
// signal may be raised from any thread; it wakes the transfer at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"

namespace marivolte::kmrs_http {

// Shared between the sending end (a job) and the transfer listening to it.
// Inline: the core raises it, the transfer module (curl_transfers.hpp) reads it.
class CancelSignal {
 public:
  void raise() {
    std::lock_guard g(mu_);
    raised_ = true;
    if (waker_ != nullptr && wake_ != nullptr) wake_(waker_);
  }
  bool raised() const {
    std::lock_guard g(mu_);
    return raised_;
  }

 private:
  friend class CancelWake;
  mutable std::mutex mu_;
  bool raised_ = false;
  void* waker_ = nullptr;              // the multi handle of the transfer that listens
  void (*wake_)(void*) = nullptr;      // and how to wake its poll
};

// The sending end: raise() sends, and dropping it closes the channel, which
// the transfer treats the same way.
class CancelSender {
 public:
  CancelSender() : signal_(std::make_shared<CancelSignal>()) {}
  CancelSender(CancelSender&&) = default;
  CancelSender& operator=(CancelSender&& o) noexcept {
    if (this != &o) {
      close();
      signal_ = std::move(o.signal_);
    }
    return *this;
  }
  ~CancelSender() { close(); }
  void send() const {
    if (signal_) signal_->raise();
  }
  std::shared_ptr<CancelSignal> receiver() const { return signal_; }

 private:
  void close() {
    if (signal_) signal_->raise();
  }
  std::shared_ptr<CancelSignal> signal_;
};

struct StreamRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  TlsChoice tls = TlsChoice::kBuiltin;
  bool accept_invalid = false;
  // Only https, also for redirects.
  bool https_only = false;
  uint64_t timeout_ms = 0;  // 0: not bounded
  // Fails the transfer when no byte arrived for this long (whole seconds,
  // rounded up); 0: a stall waits for the cancel.
  uint64_t stall_timeout_ms = 0;
  // Called once with the final status before the first body chunk (or at the
  // end of an empty body); an error from it ends the transfer.
  std::function<kmr_common::Status(int32_t status)> on_status;
};

enum class StreamEnd { kComplete, kCancelled };

struct StreamOutcome {
  std::optional<StreamEnd> end;  // empty: failed, see error
  int32_t status = 0;
  ClientError error;
  // The callback's own error, which ended the transfer.
  std::optional<std::string> callback_error;
};

// on_chunk gets each piece of the body; an error from it ends the transfer.
// Only the configured proxy applies, as for every client of this module.
StreamOutcome stream_request(const StreamRequest& req, const std::shared_ptr<CancelSignal>& cancel,
                             const std::function<kmr_common::Status(std::string_view chunk)>& on_chunk);

// The TLS choice of the strict client for a URL: https only, never accepting
// invalid certificates. A choice on record counts only when it did not need
// invalid certificates; otherwise the server is probed with a HEAD (built-in
// TLS, then the system's) and what answered is recorded. When every probe
// fails the last choice is used and the request itself reports the failure.
struct StrictTls {
  TlsChoice tls = TlsChoice::kBuiltin;
  bool cancelled = false;  // the cancel signal ended the probe
};
kmr_common::Result<StrictTls> strict_tls_for_url(const std::string& url, const std::shared_ptr<CancelSignal>& cancel,
                                                 uint64_t probe_timeout_ms);

// "404 Not Found": the code and its reason phrase.
std::string status_display(int32_t code);

}  // namespace marivolte::kmrs_http
