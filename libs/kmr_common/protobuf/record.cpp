#include "kmr_common/protobuf/record.hpp"

namespace kmr_proto {

const std::string& empty_string() {
  static const std::string* s = new std::string();
  return *s;
}

const kmr_common::Bytes& empty_bytes() {
  static const kmr_common::Bytes* b = new kmr_common::Bytes();
  return *b;
}

kmr_common::Error record_too_large_error(uint64_t size) {
  return kmr_common::make_error("record too large to encode: " + std::to_string(size) +
                                " bytes or more, the limit is 4 GiB");
}

}  // namespace kmr_proto
