// Run-time descriptors and the text form of the records of a schema that
// embeds its serialized FileDescriptorProto (the peer schema does).
//
// The descriptor pool is built once per schema, on first use, by the caller's
// function-local static; everything here is then read-only and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace kmr_proto {

// Parses the serialized FileDescriptorProto into a pool of its own (kept for
// the life of the program); null when the bytes don't describe a valid file.
const google::protobuf::FileDescriptor* build_file_descriptor(std::span<const uint8_t> serialized);

// name is relative to the file's package ("VideoFrame", "BackNotification.PrivacyModeState").
const google::protobuf::Descriptor* find_message(const google::protobuf::FileDescriptor* file, std::string_view name);
const google::protobuf::EnumDescriptor* find_enum(const google::protobuf::FileDescriptor* file, std::string_view name);

// The run-time descriptor of a generated enumeration; the generator specialises it.
template <class E>
const google::protobuf::EnumDescriptor* enum_descriptor();

// Protocol Buffers text format of an encoded record of the given type.
std::string text_format(const google::protobuf::Descriptor* type, const kmr_common::Result<kmr_common::Bytes>& encoded);

}  // namespace kmr_proto
