#include "clipboard/errors.hpp"

namespace clipboard {

kmr_common::Error invalid_request(std::string_view description) {
  return kmr_common::make_error("invalid request: " + std::string(description));
}

kmr_common::Error common_error(std::string_view description) {
  return kmr_common::make_error("common request: " + std::string(description));
}

kmr_common::Error file_error(std::string_view path, std::string_view err) {
  return kmr_common::make_error("failure to read file metadata or content, path: " + std::string(path) +
                                ", err: " + std::string(err));
}

kmr_common::Error conversion_failure() { return kmr_common::make_error("conversion failure"); }

kmr_common::Error clipboard_occupied() { return kmr_common::make_error("cliprdr occupied"); }

}  // namespace clipboard
