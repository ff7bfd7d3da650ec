#include "clipboard/file_url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace clipboard {
namespace {

// What a path keeps as it is: the unreserved characters and the separators.
constexpr boost::urls::grammar::lut_chars kPathChars = boost::urls::unreserved_chars + '/';

}  // namespace

std::string file_url_of(std::string_view absolute_path) {
  return "file://" + boost::urls::encode(absolute_path, kPathChars);
}

std::optional<std::string> path_of_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (url.substr(0, 9) == "localhost") url.remove_prefix(9);
  if (url.empty() || url.front() != '/') return std::nullopt;
  if (url.substr(0, 2) == "//") url.remove_prefix(1);
  auto encoded = boost::urls::make_pct_string_view(url);
  if (!encoded) return std::nullopt;
  std::string path = encoded->decode();
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace clipboard
