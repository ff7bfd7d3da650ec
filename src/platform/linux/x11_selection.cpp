#include "platform/linux/x11_selection.hpp"

#include "kmr_common/base/utf8.hpp"

#include "platform/linux/xcb_ptr.hpp"

namespace platform::x11::selection {

using kmr_common::make_error;

kmr_common::Result<std::vector<xcb_atom_t>> intern_all(xcb_connection_t* c, const std::vector<std::string>& names,
                                                       bool only_if_exists) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (const auto& n : names) {
    cookies.push_back(xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<uint16_t>(n.size()), n.data()));
  }
  std::vector<xcb_atom_t> out;
  for (auto& ck : cookies) {
    XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, ck, nullptr));
    if (!r) return make_error("X connection lost while naming atoms");
    out.push_back(r->atom);
  }
  return out;
}

kmr_common::Result<Atoms> intern_atoms(xcb_connection_t* c) {
  KMR_TRY_ASSIGN(auto a, intern_all(c,
                                    {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "ATOM", "INTEGER", "UTF8_STRING",
                                     "STRING", "TEXT", "text/plain;charset=utf-8", "text/plain", "text/rtf",
                                     "text/html", "image/png", "image/svg+xml", "text/uri-list",
                                     "x-special/gnome-copied-files", "VELTRANO_SELECTION"},
                                    false));
  Atoms x;
  xcb_atom_t* fields[] = {&x.clipboard, &x.targets,     &x.timestamp,       &x.incr,       &x.atom,
                          &x.integer,   &x.utf8,        &x.string,          &x.text,       &x.text_plain_utf8,
                          &x.text_plain, &x.rtf,        &x.html,            &x.png,        &x.svg,
                          &x.uri_list,  &x.gnome_files, &x.property};
  for (size_t i = 0; i < a.size(); ++i) *fields[i] = a[i];
  return x;
}

Data bytes_of(std::string_view s) {
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

std::string text_of(const std::vector<uint8_t>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string latin1_to_utf8(const std::vector<uint8_t>& b) { return kmr_common::utf8_from_latin1(text_of(b)); }

std::vector<std::string> parse_uri_lines(std::string_view all, bool skip_verb) {
  std::vector<std::string> out;
  bool first = true;
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (std::exchange(first, false) && skip_verb) continue;
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace platform::x11::selection
