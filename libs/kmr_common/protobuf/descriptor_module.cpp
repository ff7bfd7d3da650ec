// The descriptor module (libmarivolte_protobuf.so): DescriptorTables over
// libprotobuf's descriptor pool, dynamic messages and text format. Every call
// catches what libprotobuf might throw, so nothing crosses back into the core.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include <memory>

#include "kmr_common/module/shared_module.hpp"
#include "kmr_common/protobuf/descriptor_tables.hpp"

namespace kmr_proto {
namespace {

namespace gp = google::protobuf;

// Pool lookups need the full name: package "a.b" and "VideoFrame" give "a.b.VideoFrame". Without a
// package the name stands alone, with no leading dot.
std::string qualified(const gp::FileDescriptor* file, std::string_view name) {
  std::string full = file->package();
  if (!full.empty()) full += '.';
  full += name;
  return full;
}

// Never deleted, because the factory owns the prototypes it hands out and the messages made from
// them depend on it.
gp::DynamicMessageFactory& factory() {
  static auto* f = new gp::DynamicMessageFactory();  // GetPrototype is thread-safe
  return *f;
}

class Tables final : public DescriptorTables {
 public:
  const gp::FileDescriptor* build_file(std::span<const uint8_t> serialized) const override {
    try {
      gp::FileDescriptorProto proto;
      if (!proto.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) return nullptr;
      // Each schema gets its own pool, so equal names in two schemas cannot clash. The pool starts
      // empty, so a file that imports another cannot be built and gives null.
      auto* pool = new gp::DescriptorPool();  // lives as long as the descriptors handed out
      return pool->BuildFile(proto);
    } catch (...) {
      return nullptr;
    }
  }

  // Searches the pool that built the file, so the file must come from build_file or another live
  // pool. An unknown name gives null, as does a null file.
  const gp::Descriptor* find_message(const gp::FileDescriptor* file, std::string_view name) const override {
    if (!file) return nullptr;
    try {
      return file->pool()->FindMessageTypeByName(qualified(file, name));
    } catch (...) {
      return nullptr;
    }
  }

  const gp::EnumDescriptor* find_enum(const gp::FileDescriptor* file, std::string_view name) const override {
    if (!file) return nullptr;
    try {
      return file->pool()->FindEnumTypeByName(qualified(file, name));
    } catch (...) {
      return nullptr;
    }
  }

  // The type must not be null; the caller in the core checks that before it calls. The factory
  // keeps the prototype, while the message made by New belongs to this call and is freed on each
  // way out.
  std::string text_format(const gp::Descriptor* type, std::span<const uint8_t> encoded) const override {
    try {
      const gp::Message* prototype = factory().GetPrototype(type);
      std::unique_ptr<gp::Message> msg(prototype->New());
      if (!msg->ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
        return "<not readable by the descriptor>";
      std::string out;
      gp::TextFormat::PrintToString(*msg, &out);
      return out;
    } catch (...) {
      return "<no text form>";
    }
  }
};

}  // namespace
}  // namespace kmr_proto

// C linkage and default visibility keep the plain name that dlsym looks up. The static object has
// no state of its own and outlives the call, so the same pointer can serve every caller.
extern "C" __attribute__((visibility("default"))) const void* veltrano_protobuf_descriptors(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const kmr_proto::Tables tables;
  return &tables;
}
