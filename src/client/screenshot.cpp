#include "client/screenshot.hpp"

#include "base/fs/side_files.hpp"
#include "kmr_common/base/utf8.hpp"

namespace marivolte::client {

void ScreenshotSlot::store(kmr_common::Bytes image) {
  std::lock_guard lk(mu_);
  image_ = std::move(image);
}

std::optional<kmr_common::Bytes> ScreenshotSlot::take() {
  std::lock_guard lk(mu_);
  auto out = std::move(image_);
  image_.reset();
  return out;
}

kmr_common::Status ScreenshotSlot::with_image(
    const std::function<kmr_common::Status(std::optional<kmr_common::Bytes>&)>& f) {
  std::lock_guard lk(mu_);
  return f(image_);
}

void store_screenshot(ScreenshotSlot& slot, kmr_common::Bytes image) { slot.store(std::move(image)); }

ScreenshotAction parse_screenshot_action(std::string_view action) {
  if (!action.empty() && action.front() == '1') return {ScreenshotAction::Kind::Copy, {}};
  if (action.size() >= 2 && action.front() == '0') {
    size_t path = 1;  // past the separator, one character of any length
    if (kmr_common::next_scalar(action, path) && path < action.size()) {
      return {ScreenshotAction::Kind::Save, std::string(action.substr(path))};
    }
  }
  return {ScreenshotAction::Kind::Discard, {}};
}

void handle_screenshot_response(ScreenshotSlot& slot, const kmr::ScreenshotResponse& response,
                                const std::function<void(const std::string& msg)>& notify_ui) {
  store_screenshot(slot, response.data);
  notify_ui(response.msg);
}

kmr_common::Status handle_screenshot_action(ScreenshotSlot& slot, std::string_view action,
                                            const ClipboardWriter& clipboard) {
  const ScreenshotAction a = parse_screenshot_action(action);
  return slot.with_image([&](std::optional<kmr_common::Bytes>& image) -> kmr_common::Status {
    if (!image) return kmr_common::make_error("No cached screenshot");
    switch (a.kind) {
      case ScreenshotAction::Kind::Save: {
        auto r = base::fs::write_file_bytes(a.path, image->span());
        if (r.ok()) image.reset();
        return r;
      }
      case ScreenshotAction::Kind::Copy: {
        kmr::Clipboard record;
        record.format = kmr::ClipboardFormat::ImagePng;
        record.content = std::move(*image);
        image.reset();
        return clipboard(std::move(record));
      }
      case ScreenshotAction::Kind::Discard: break;
    }
    image.reset();
    return {};
  });
}

}  // namespace marivolte::client
