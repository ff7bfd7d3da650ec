#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <map>
#include <set>

#include "tools/kmr_protogen/model.hpp"

namespace kmr_protogen {

namespace gp = google::protobuf;

namespace {

const std::set<std::string>& reserved_names() {
  static const std::set<std::string> names = {
      // C++ keywords and alternative tokens
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // macros of the C library that would break a member name
      "assert", "errno", "stdin", "stdout", "stderr", "major", "minor", "linux", "unix", "NULL", "EOF",
      "DOMAIN", "TRUE", "FALSE",
      // members of every generated record
      "default_instance", "merge_from", "parse_from_bytes", "compute_size", "write_to", "write_to_bytes",
      "debug_string", "unknown_fields", "mut_unknown_fields", "cached_size", "descriptor", "text_format",
      "union_case", "clear_union", "merge_fields", "write_fields", "UnionCase", "UnionValue",
  };
  return names;
}

std::string ns_of(const std::string& package) {
  std::string ns;
  for (char c : package) {
    if (c == '.') {
      ns += "::";
    } else {
      ns += c;
    }
  }
  return ns;
}

void build_enum(const gp::EnumDescriptor* e, const std::string& ns, EnumModel& out) {
  out.schema_name = e->name();
  std::string prefix = e->containing_type() ? e->containing_type()->name() + "." : "";
  out.relative_name = prefix + e->name();
  out.cpp_name = "::" + ns + "::" + (e->containing_type() ? e->containing_type()->name() + "::" : "") + e->name();
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    out.values.push_back({v->name(), cpp_identifier(v->name()), v->number()});
  }
}

}  // namespace

std::string cpp_identifier(const std::string& name) {
  return reserved_names().count(name) ? name + "_" : name;
}

std::string upper_camel(const std::string& snake) {
  std::string out;
  bool start = true;
  for (char c : snake) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

uint32_t tag_of(const FieldModel& f, bool packed_form) {
  uint32_t wt;
  if (packed_form) {
    wt = 2;
  } else {
    switch (f.kind) {
      case Kind::kDouble: wt = 1; break;
      case Kind::kString:
      case Kind::kBytes:
      case Kind::kRecord: wt = 2; break;
      default: wt = 0;
    }
  }
  return f.number << 3 | wt;
}

uint32_t tag_size(uint32_t tag) {
  uint32_t n = 1;
  while (tag >= 0x80) {
    tag >>= 7;
    ++n;
  }
  return n;
}

bool build_model(const gp::FileDescriptor* file, SchemaModel& m, std::string& error) {
  if (file->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) {
    error = "only proto3 schemas are supported";
    return false;
  }
  if (file->dependency_count() != 0) {
    error = "imports are not supported";
    return false;
  }
  if (file->extension_count() != 0 || file->service_count() != 0) {
    error = "extensions and services are not supported";
    return false;
  }
  m.proto_file = file->name();
  m.package = file->package();
  m.ns = ns_of(file->package());
  if (m.ns.empty()) {
    error = "the schema needs a package (it becomes the namespace)";
    return false;
  }
  gp::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(&m.serialized_descriptor);

  size_t enum_total = static_cast<size_t>(file->enum_type_count());
  for (int i = 0; i < file->message_type_count(); ++i) enum_total += static_cast<size_t>(file->message_type(i)->enum_type_count());
  m.enums.reserve(enum_total);  // records keep pointers into it
  std::map<const gp::EnumDescriptor*, const EnumModel*> enum_of;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    m.enums.emplace_back();
    build_enum(file->enum_type(i), m.ns, m.enums.back());
    enum_of[file->enum_type(i)] = &m.enums.back();
  }

  std::vector<RecordModel> records;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const gp::Descriptor* d = file->message_type(i);
    if (d->nested_type_count() != 0) {
      error = d->name() + ": nested record types are not supported";
      return false;
    }
    if (d->extension_range_count() != 0 || d->extension_count() != 0) {
      error = d->name() + ": extensions are not supported";
      return false;
    }
    if (d->oneof_decl_count() > 1 || d->real_oneof_decl_count() != d->oneof_decl_count()) {
      error = d->name() + ": at most one union and no optional scalars are supported";
      return false;
    }
    RecordModel r;
    r.name = d->name();
    r.cpp_name = "::" + m.ns + "::" + d->name();
    r.has_union = d->oneof_decl_count() == 1;
    for (int j = 0; j < d->enum_type_count(); ++j) {
      m.enums.emplace_back();
      build_enum(d->enum_type(j), m.ns, m.enums.back());
      enum_of[d->enum_type(j)] = &m.enums.back();
      r.nested_enums.push_back(&m.enums.back());
    }
    records.push_back(std::move(r));
  }

  for (int i = 0; i < file->message_type_count(); ++i) {
    const gp::Descriptor* d = file->message_type(i);
    RecordModel& r = records[static_cast<size_t>(i)];
    for (int j = 0; j < d->field_count(); ++j) {
      const gp::FieldDescriptor* fd = d->field(j);
      FieldModel f;
      f.schema_name = fd->name();
      f.member = cpp_identifier(fd->name());
      f.camel = upper_camel(fd->name());
      f.number = static_cast<uint32_t>(fd->number());
      f.repeated = fd->is_repeated();
      f.in_union = fd->containing_oneof() != nullptr;
      if (fd->is_map()) {
        error = d->name() + "." + fd->name() + ": maps are not supported";
        return false;
      }
      switch (fd->type()) {
        case gp::FieldDescriptor::TYPE_BOOL: f.kind = Kind::kBool; f.cpp_type = "bool"; break;
        case gp::FieldDescriptor::TYPE_INT32: f.kind = Kind::kInt32; f.cpp_type = "int32_t"; break;
        case gp::FieldDescriptor::TYPE_SINT32: f.kind = Kind::kSint32; f.cpp_type = "int32_t"; break;
        case gp::FieldDescriptor::TYPE_UINT32: f.kind = Kind::kUint32; f.cpp_type = "uint32_t"; break;
        case gp::FieldDescriptor::TYPE_INT64: f.kind = Kind::kInt64; f.cpp_type = "int64_t"; break;
        case gp::FieldDescriptor::TYPE_UINT64: f.kind = Kind::kUint64; f.cpp_type = "uint64_t"; break;
        case gp::FieldDescriptor::TYPE_DOUBLE: f.kind = Kind::kDouble; f.cpp_type = "double"; break;
        case gp::FieldDescriptor::TYPE_STRING: f.kind = Kind::kString; f.cpp_type = "std::string"; break;
        case gp::FieldDescriptor::TYPE_BYTES: f.kind = Kind::kBytes; f.cpp_type = "kmr_common::Bytes"; break;
        case gp::FieldDescriptor::TYPE_ENUM:
          f.kind = Kind::kEnum;
          f.enum_type = enum_of.at(fd->enum_type());
          f.cpp_type = f.enum_type->cpp_name;
          break;
        case gp::FieldDescriptor::TYPE_MESSAGE:
          if (fd->message_type()->file() != file) {
            error = d->name() + "." + fd->name() + ": record types of other files are not supported";
            return false;
          }
          f.kind = Kind::kRecord;
          f.record_type = fd->message_type()->name();
          f.cpp_type = "::" + m.ns + "::" + f.record_type;
          break;
        default:
          error = d->name() + "." + fd->name() + ": field type " + fd->type_name() + " is not supported";
          return false;
      }
      if (f.repeated && f.kind != Kind::kInt32 && f.kind != Kind::kEnum && f.kind != Kind::kString &&
          f.kind != Kind::kBytes && f.kind != Kind::kRecord) {
        error = d->name() + "." + fd->name() + ": repeated " + fd->type_name() + " is not supported";
        return false;
      }
      r.fields.push_back(std::move(f));
    }
  }

  // A record naming another record's nested enumeration needs that record
  // declared first; everything else works on forward declarations.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < records.size(); ++i) index[records[i].name] = i;
  std::vector<int> state(records.size(), 0);
  std::vector<size_t> order;
  std::function<void(size_t)> visit = [&](size_t i) {
    if (state[i] != 0) return;  // done, or a cycle (which forward declarations tolerate)
    state[i] = 1;
    for (const FieldModel& f : records[i].fields) {
      if (f.kind != Kind::kEnum) continue;
      for (size_t k = 0; k < records.size(); ++k) {
        for (const EnumModel* e : records[k].nested_enums) {
          if (e == f.enum_type && k != i) visit(k);
        }
      }
    }
    state[i] = 2;
    order.push_back(i);
  };
  for (size_t i = 0; i < records.size(); ++i) visit(i);
  for (size_t i : order) m.records.push_back(std::move(records[i]));
  return true;
}

}  // namespace kmr_protogen
