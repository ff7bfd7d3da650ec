// Pasteboard service of the platform layer: the local clipboard as a list of
// representations, read and written whole, and a counter that moves with
// every change.
//
// make_pasteboard() opens the machine's clipboard: on Linux the X11 CLIPBOARD
// selection of a display, with its own X connections and owner thread
// (src/platform/linux/x11_pasteboard.hpp); the same object can own the
// clipboard with a promise of files (clipboard::FilePromisePasteboard).
//
// A backend reports a clipboard that another program holds busy with the
// error text of clipboard::clipboard_occupied() ("cliprdr occupied"), so
// readers can retry that case alone. Any thread may call; callers serialise
// reads and writes themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/system.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace platform {

enum class ClipboardItemKind { Text, Rtf, Html, ImageRgba, ImagePng, ImageSvg, Special, FileUrls };

struct ClipboardItem {
  ClipboardItemKind kind = ClipboardItemKind::Text;
  std::string text;               // Text, Rtf, Html, ImageSvg
  uint32_t width = 0, height = 0;  // ImageRgba
  kmr_common::Bytes data;         // ImageRgba pixels, ImagePng, Special
  std::string special_name;       // Special: the type name
  std::vector<std::string> urls;  // FileUrls
};

// What a read asks for: the standard kinds, and special types by name.
struct ClipboardFormats {
  std::vector<ClipboardItemKind> kinds;
  std::vector<std::string> special_names;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The present items among `formats`, in the clipboard's order.
  virtual kmr_common::Result<std::vector<ClipboardItem>> read(const ClipboardFormats& formats) = 0;
  // Replaces the whole content with `items`.
  virtual kmr_common::Status write(const std::vector<ClipboardItem>& items) = 0;
  // Moves on every change of the content, by us or anyone else.
  virtual uint64_t change_count() = 0;
};

// The machine's clipboard: content and the promise of files share one owner.
class SystemPasteboard : public Pasteboard, public clipboard::FilePromisePasteboard {
 public:
  // True once the connection to the clipboard's display is gone for good (its
  // server ended): the object serves nothing any more and is to be reopened.
  virtual bool lost() { return false; }
};

// The clipboard of `display` (empty: $DISPLAY).
kmr_common::Result<std::unique_ptr<SystemPasteboard>> make_pasteboard(const std::string& display = {});

}  // namespace platform
