// "file://" URLs of local paths, as text/uri-list carries them.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace clipboard {

// "file://" + the percent-encoded absolute path: "file:///tmp/a%20b".
std::string file_url_of(std::string_view absolute_path);
// The path of a "file://" URL, decoded; also reads the four-slash form
// ("file:////tmp/x") that older writers produced, and an explicit
// "localhost" host. None for other schemes, hosts or broken escapes.
std::optional<std::string> path_of_file_url(std::string_view url);

}  // namespace clipboard
