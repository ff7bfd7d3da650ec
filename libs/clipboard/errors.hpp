// The errors of the file clipboard library, as English texts.
//
// Every operation of the library returns a kmr_common::Result whose error is
// one of these display texts, so callers log or send it unchanged. Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace clipboard {

kmr_common::Error invalid_request(std::string_view description);  // "invalid request: ..."
kmr_common::Error common_error(std::string_view description);     // "common request: ..."
// "failure to read file metadata or content, path: <path>, err: <err>"
kmr_common::Error file_error(std::string_view path, std::string_view err);
kmr_common::Error conversion_failure();                           // "conversion failure"
kmr_common::Error clipboard_occupied();                           // "cliprdr occupied"

}  // namespace clipboard
