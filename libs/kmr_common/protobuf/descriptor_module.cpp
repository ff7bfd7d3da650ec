#include "kmr_common/protobuf/descriptor_support.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include <memory>

namespace kmr_proto {

namespace gp = google::protobuf;

const gp::FileDescriptor* build_file_descriptor(std::span<const uint8_t> serialized) {
  gp::FileDescriptorProto proto;
  if (!proto.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) return nullptr;
  auto* pool = new gp::DescriptorPool();  // lives as long as the descriptors handed out
  return pool->BuildFile(proto);
}

namespace {

std::string qualified(const gp::FileDescriptor* file, std::string_view name) {
  std::string full = file->package();
  if (!full.empty()) full += '.';
  full += name;
  return full;
}

gp::DynamicMessageFactory& factory() {
  static auto* f = new gp::DynamicMessageFactory();  // GetPrototype is thread-safe
  return *f;
}

}  // namespace

const gp::Descriptor* find_message(const gp::FileDescriptor* file, std::string_view name) {
  if (!file) return nullptr;
  return file->pool()->FindMessageTypeByName(qualified(file, name));
}

const gp::EnumDescriptor* find_enum(const gp::FileDescriptor* file, std::string_view name) {
  if (!file) return nullptr;
  return file->pool()->FindEnumTypeByName(qualified(file, name));
}

std::string text_format(const gp::Descriptor* type, const kmr_common::Result<kmr_common::Bytes>& encoded) {
  if (!type) return "<no descriptor>";
  if (!encoded.ok()) return "<" + encoded.error() + ">";
  const gp::Message* prototype = factory().GetPrototype(type);
  std::unique_ptr<gp::Message> msg(prototype->New());
  const kmr_common::Bytes& b = encoded.value();
  if (!msg->ParseFromArray(b.data(), static_cast<int>(b.size()))) return "<not readable by the descriptor>";
  std::string out;
  gp::TextFormat::PrintToString(*msg, &out);
  return out;
}

}  // namespace kmr_proto
