/*
 * Forwards descriptor work to the module and turns a module that cannot be opened into an ordinary
 * result. The lookups then give null, and a null descriptor passed on to text_format yields a note
 * in angle brackets instead of a crash.
 */
#include "kmr_common/protobuf/descriptor_support.hpp"

#include "kmr_common/module/shared_module.hpp"
#include "kmr_common/protobuf/descriptor_tables.hpp"

namespace kmr_proto {
namespace {

// Cheap to call each time, since open_module keeps its first answer, a failure included.
kmr_common::Result<const DescriptorTables*> tables() {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kDescriptorModule, kDescriptorEntry));
  return static_cast<const DescriptorTables*>(f);
}

}  // namespace

const google::protobuf::FileDescriptor* build_file_descriptor(std::span<const uint8_t> serialized) {
  auto t = tables();
  return t.ok() ? (*t)->build_file(serialized) : nullptr;
}

const google::protobuf::Descriptor* find_message(const google::protobuf::FileDescriptor* file, std::string_view name) {
  auto t = tables();
  return t.ok() ? (*t)->find_message(file, name) : nullptr;
}

const google::protobuf::EnumDescriptor* find_enum(const google::protobuf::FileDescriptor* file, std::string_view name) {
  auto t = tables();
  return t.ok() ? (*t)->find_enum(file, name) : nullptr;
}

std::string text_format(const google::protobuf::Descriptor* type, const kmr_common::Result<kmr_common::Bytes>& encoded) {
  // Checked before the module is opened, so a missing type or a failed encoding never loads
  // libprotobuf.
  if (!type) return "<no descriptor>";
  if (!encoded.ok()) return "<" + encoded.error() + ">";
  auto t = tables();
  if (!t.ok()) return "<" + t.error() + ">";
  const kmr_common::Bytes& b = encoded.value();
  return (*t)->text_format(type, std::span<const uint8_t>(b.data(), b.size()));
}

}  // namespace kmr_proto
