// The CLIPBOARD selection's vocabulary: the atoms the pasteboard names, what
// it answers while it owns the selection, an INCR send under way, a
// conversion's outcome, and the text forms of the selection's data.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "platform/pasteboard.hpp"

namespace platform::x11::selection {

using Data = std::shared_ptr<const std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

struct Atoms {
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, incr = 0, atom = 0, integer = 0, utf8 = 0, string = 0,
             text = 0, text_plain_utf8 = 0, text_plain = 0, rtf = 0, html = 0, png = 0, svg = 0, uri_list = 0,
             gnome_files = 0, property = 0;
};

kmr_common::Result<std::vector<xcb_atom_t>> intern_all(xcb_connection_t* c, const std::vector<std::string>& names,
                                                       bool only_if_exists);
kmr_common::Result<Atoms> intern_atoms(xcb_connection_t* c);

Data bytes_of(std::string_view s);
std::string text_of(const std::vector<uint8_t>& b);
std::string latin1_to_utf8(const std::vector<uint8_t>& b);
// text/uri-list: one URL a line, "#" lines are comments; gnome-copied-files
// leads with "copy" or "cut".
std::vector<std::string> parse_uri_lines(std::string_view all, bool skip_verb);

// What we answer while we own the selection.
struct Offer {
  uint64_t generation = 0;
  std::vector<std::pair<xcb_atom_t, Data>> data;  // in target order
  std::vector<ClipboardItem> items;               // for our own reads
  std::function<kmr_common::Result<std::string>()> promise;
};

struct IncrSend {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  xcb_atom_t type = 0;
  Data data;
  size_t offset = 0;
  Clock::time_point deadline;
};

enum class Conv { Ok, Refused, Timeout, Lost };

struct Converted {
  Conv status = Conv::Refused;
  xcb_atom_t type = 0;
  uint8_t format = 0;
  std::vector<uint8_t> bytes;
};

}  // namespace platform::x11::selection
