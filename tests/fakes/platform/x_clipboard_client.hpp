// Another X client on the test's display that owns and reads CLIPBOARD, as an
// editor or a file manager would, and can misbehave as an owner.
//
// own() takes the selection and answers requests on the client's own thread
// until the next own() or destruction; read() converts on the test's thread,
// following INCR, bounded by its time-out. Written from the ICCCM rules alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace fakes {

class XClipboardClient {
 public:
  enum class Behaviour {
    Answer,       // TARGETS and the data, INCR above `incr_chunk`
    NeverAnswer,  // takes requests and answers none
    WrongFormat,  // TARGETS as text, data as 32-bit items
    EndlessIncr,  // claims INCR and sends chunk after chunk, never the end
  };
  using Targets = std::vector<std::pair<std::string, std::string>>;  // target name → bytes, in order

  static kmr_common::Result<std::unique_ptr<XClipboardClient>> connect(const std::string& display);
  ~XClipboardClient();
  XClipboardClient(const XClipboardClient&) = delete;
  XClipboardClient& operator=(const XClipboardClient&) = delete;

  // incr_chunk 0: every answer in one property.
  kmr_common::Status own(Targets targets, Behaviour behaviour = Behaviour::Answer, size_t incr_chunk = 0);
  kmr_common::Result<std::string> read(const std::string& target,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  kmr_common::Result<std::vector<std::string>> targets(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Requests answered so far by the owner thread.
  size_t answered() const;

  struct Impl;

 private:
  XClipboardClient() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
