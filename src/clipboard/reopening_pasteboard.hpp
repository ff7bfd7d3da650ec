// The process's pasteboard across the life of its X server: when the
// display's connection is lost (the X server restarted, a log-out and log-in
// on the same display), the next use or change poll opens it again, and says
// so in one log line. The poll, which runs unattended, tries at most once per
// kRetryPeriod; a use (a peer's paste, a read) tries at once, so a paste that
// comes as soon as the display is back lands on it. Its change counter
// never goes back: a reopen counts as one change, since the new clipboard's
// content is another.
//
// Any thread; the current pasteboard is shared, so a call that runs while
// another reopens finishes on the old one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kmr_common/config/clock.hpp"
#include "platform/pasteboard.hpp"

namespace marivolte::clipboard {

class ReopeningPasteboard final : public platform::SystemPasteboard {
 public:
  using Open = std::function<kmr_common::Result<std::unique_ptr<platform::SystemPasteboard>>()>;
  static constexpr auto kRetryPeriod = std::chrono::seconds(1);

  // `first` is the pasteboard already open.
  ReopeningPasteboard(std::unique_ptr<platform::SystemPasteboard> first, Open open,
                      const kmr_common::config::Clock& clock);

  kmr_common::Result<std::vector<platform::ClipboardItem>> read(const platform::ClipboardFormats& formats) override;
  kmr_common::Status write(const std::vector<platform::ClipboardItem>& items) override;
  uint64_t change_count() override;
  kmr_common::Status offer_file_promise(std::function<kmr_common::Result<std::string>()> provide) override;

 private:
  enum class Try { kPoll, kNow };
  // The pasteboard to use, reopened first when it was lost; the reason while
  // it cannot be opened.
  kmr_common::Result<std::shared_ptr<platform::SystemPasteboard>> current(Try when);

  const Open open_;
  const kmr_common::config::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<platform::SystemPasteboard> board_;
  uint64_t base_ = 0;   // added to the current pasteboard's own count
  uint64_t shown_ = 0;  // the last count handed out
  bool failing_ = false;  // the loss is logged once until a reopen succeeds
  std::string why_;
  std::chrono::steady_clock::time_point last_try_{};
};

}  // namespace marivolte::clipboard
