#include "clipboard/reopening_pasteboard.hpp"

#include <algorithm>

#include "kmr_common/log/log.hpp"

namespace marivolte::clipboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::clipboard"};

}  // namespace

ReopeningPasteboard::ReopeningPasteboard(std::unique_ptr<platform::SystemPasteboard> first, Open open,
                                         const kmr_common::config::Clock& clock)
    : open_(std::move(open)), clock_(clock), board_(std::move(first)) {}

kmr_common::Result<std::shared_ptr<platform::SystemPasteboard>> ReopeningPasteboard::current(Try when) {
  std::lock_guard lock(mu_);
  if (board_ && !board_->lost()) return board_;
  const auto now = clock_.steady_now();
  if (board_) {
    // Its last count stays the floor of the ones to come.
    base_ = shown_;
    board_.reset();
    failing_ = false;
    why_ = "the X clipboard connection was lost";
    last_try_ = now - kRetryPeriod;
  }
  if (when == Try::kPoll && now - last_try_ < kRetryPeriod) return kmr_common::make_error(why_);
  last_try_ = now;
  auto opened = open_();
  if (!opened) {
    why_ = "the X clipboard cannot be opened again: " + opened.error();
    if (!failing_) KMR_LOG_WARN(logger, "{}; trying again on its next use", why_);
    failing_ = true;
    return kmr_common::make_error(why_);
  }
  board_ = std::shared_ptr<platform::SystemPasteboard>(std::move(opened).value());
  base_ = shown_ + 1;  // another clipboard: one change
  failing_ = false;
  KMR_LOG_INFO(logger, "clipboard of the X display opened again");
  return board_;
}

kmr_common::Result<std::vector<platform::ClipboardItem>> ReopeningPasteboard::read(
    const platform::ClipboardFormats& formats) {
  KMR_TRY_ASSIGN(auto board, current(Try::kNow));
  return board->read(formats);
}

kmr_common::Status ReopeningPasteboard::write(const std::vector<platform::ClipboardItem>& items) {
  KMR_TRY_ASSIGN(auto board, current(Try::kNow));
  return board->write(items);
}

kmr_common::Status ReopeningPasteboard::offer_file_promise(std::function<kmr_common::Result<std::string>()> provide) {
  KMR_TRY_ASSIGN(auto board, current(Try::kNow));
  return board->offer_file_promise(std::move(provide));
}

uint64_t ReopeningPasteboard::change_count() {
  auto board = current(Try::kPoll);
  std::lock_guard lock(mu_);
  if (board.ok() && *board == board_) shown_ = std::max(shown_, base_ + (*board)->change_count());
  return shown_;
}

}  // namespace marivolte::clipboard
