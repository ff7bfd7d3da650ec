// Screenshots of a remote display on the controlling side: the slot that
// keeps the image of the peer's last ScreenshotResponse until the user
// chooses what to do with it, and the choice itself (save to a file, copy to
// the local clipboard, or discard).
//
// One ScreenshotSlot per session, so that two sessions never hand each other
// their images. The session loop stores into it; the UI bridge takes from it.
// Any thread, behind its mutex.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::client {

class ScreenshotSlot {
 public:
  // Replaces the image held before.
  void store(kmr_common::Bytes image);
  std::optional<kmr_common::Bytes> take();
  // Runs `f` on the slot under its mutex (one handling call at a time).
  kmr_common::Status with_image(const std::function<kmr_common::Status(std::optional<kmr_common::Bytes>&)>& f);

 private:
  std::mutex mu_;
  std::optional<kmr_common::Bytes> image_;
};

struct ScreenshotAction {
  enum class Kind { Save, Copy, Discard };
  Kind kind = Kind::Discard;
  std::string path;  // Save only
  friend bool operator==(const ScreenshotAction&, const ScreenshotAction&) = default;
};

// Keeps the image of the peer's last screenshot response in the session's slot.
void store_screenshot(ScreenshotSlot& slot, kmr_common::Bytes image);

// "0" + one separator + a path saves, "1" copies, anything else discards.
ScreenshotAction parse_screenshot_action(std::string_view action);

// The peer's answer: keeps its image and tells the UI ("screenshot" with the
// peer's msg, empty when the image is fine).
void handle_screenshot_response(ScreenshotSlot& slot, const kmr::ScreenshotResponse& response,
                                const std::function<void(const std::string& msg)>& notify_ui);

// Where a copied screenshot goes: one Clipboard record for the local clipboard.
using ClipboardWriter = std::function<kmr_common::Status(kmr::Clipboard record)>;

// The user's choice on the slot's image; "No cached screenshot" without one.
// A failed save keeps the image for another choice.
kmr_common::Status handle_screenshot_action(ScreenshotSlot& slot, std::string_view action,
                                            const ClipboardWriter& clipboard);

}  // namespace marivolte::client
