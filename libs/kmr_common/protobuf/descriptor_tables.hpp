// The descriptor work over libprotobuf lives in a module
// (libmarivolte_protobuf.so), opened on the first descriptor or text form a
// process asks for: loading libprotobuf builds its own descriptor pool at
// start-up and maps some 2 MiB that a session window or an idle server,
// which never print a record's text form, would otherwise hold.
//
// descriptor_support.cpp forwards to the module; the module keeps no state
// of the core's. Calls never throw.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace kmr_proto {

inline constexpr const char* kDescriptorModule = "libmarivolte_protobuf.so";
inline constexpr const char* kDescriptorEntry = "veltrano_protobuf_descriptors";

class DescriptorTables {
 public:
  virtual const google::protobuf::FileDescriptor* build_file(std::span<const uint8_t> serialized) const = 0;
  virtual const google::protobuf::Descriptor* find_message(const google::protobuf::FileDescriptor* file,
                                                           std::string_view name) const = 0;
  virtual const google::protobuf::EnumDescriptor* find_enum(const google::protobuf::FileDescriptor* file,
                                                            std::string_view name) const = 0;
  // The text form of `encoded`, or a "<...>" note when it cannot be made.
  virtual std::string text_format(const google::protobuf::Descriptor* type,
                                  std::span<const uint8_t> encoded) const = 0;

 protected:
  ~DescriptorTables() = default;
};

}  // namespace kmr_proto
