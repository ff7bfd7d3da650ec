#include "common/text.hpp"
#include "kmr_common/base/utf8.hpp"

#include <unicode/ucasemap.h>

#include <cctype>
#include <climits>
#include <memory>

namespace marivolte::common {

std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

std::u32string utf8_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (auto cp = kmr_common::next_scalar(s, i)) {
      out += *cp;
    } else {  // not UTF-8: keep the byte
      out += static_cast<char32_t>(static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// ICU's full lower-case mapping of the root locale (ĺ → ĺ, Ž → ž, final
// sigma in context); ill-formed UTF-8 is copied through unchanged.
namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string utf8_case(std::string_view s, CaseFn fn, std::string (*fallback)(std::string_view)) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status) || s.size() > static_cast<size_t>(INT32_MAX - 16)) return fallback(s);
  const auto len = static_cast<int32_t>(s.size());
  // A case change rarely grows the text; when it does, ICU says by how much.
  std::string out(s.size() + 16, '\0');
  int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(), len, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n), '\0');
    n = fn(map.get(), out.data(), n, s.data(), len, &status);
  }
  if (U_FAILURE(status)) return fallback(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return o;
}

}  // namespace

std::string utf8_lower(std::string_view s) { return utf8_case(s, ucasemap_utf8ToLower, ascii_lower); }

std::string utf8_upper(std::string_view s) { return utf8_case(s, ucasemap_utf8ToUpper, ascii_upper); }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Walks whole UTF-8 sequences from each end.
  auto lead = [&](std::string_view t) -> size_t {
    size_t len = 0;
    const auto cp = kmr_common::next_scalar(t, len);
    return cp && is_unicode_white_space(*cp) ? len : 0;
  };
  auto trail = [&](std::string_view t) -> size_t {
    for (size_t len = 1; len <= 4 && len <= t.size(); ++len) {
      const auto b = static_cast<unsigned char>(t[t.size() - len]);
      if ((b >> 6) == 2) continue;  // continuation byte
      auto cps = utf8_code_points(t.substr(t.size() - len));
      return cps.size() == 1 && is_unicode_white_space(cps[0]) ? len : 0;
    }
    return 0;
  };
  while (!s.empty()) {
    const size_t n = lead(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = trail(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace marivolte::common
