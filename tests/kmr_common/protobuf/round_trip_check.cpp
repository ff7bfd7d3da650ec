/*
 * Reads bytes into a libprotobuf message built at run time from a descriptor and writes them out
 * again, returning an error for a missing descriptor or a failed step.
 */
#include "tests/kmr_common/protobuf/round_trip_check.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include <memory>

namespace kmr_proto::testing {

kmr_common::Result<kmr_common::Bytes> reencode_with_libprotobuf(const google::protobuf::Descriptor* type,
                                                                 const kmr_common::Bytes& bytes) {
  if (!type) return kmr_common::make_error("no descriptor");
  // The factory owns the prototypes and must outlive every message made from them, so it is
  // created once and never deleted.
  static auto* factory = new google::protobuf::DynamicMessageFactory();
  std::unique_ptr<google::protobuf::Message> msg(factory->GetPrototype(type)->New());
  if (!msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return kmr_common::make_error("libprotobuf cannot read " + bytes.hex());
  }
  std::string out;
  if (!msg->SerializeToString(&out)) return kmr_common::make_error("libprotobuf cannot write");
  return kmr_common::Bytes::from_string(out);
}

}  // namespace kmr_proto::testing
