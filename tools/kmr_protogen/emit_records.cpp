// Emits the record header and sources.
#include <algorithm>
#include <sstream>

#include "tools/kmr_protogen/model.hpp"

namespace kmr_protogen {

namespace {

bool is_pointer_in_union(const FieldModel& f) {
  return f.kind == Kind::kString || f.kind == Kind::kBytes || f.kind == Kind::kRecord;
}

bool is_packed(const FieldModel& f) { return f.repeated && (f.kind == Kind::kInt32 || f.kind == Kind::kEnum); }

std::string member_type(const FieldModel& f) {
  std::string t = f.kind == Kind::kRecord && !f.repeated ? "kmr_proto::Field<" + f.cpp_type + ">" : f.cpp_type;
  return f.repeated ? "std::vector<" + f.cpp_type + ">" : t;
}

std::string default_init(const FieldModel& f) {
  if (f.repeated) return "";
  switch (f.kind) {
    case Kind::kBool: return " = false";
    case Kind::kInt32:
    case Kind::kSint32:
    case Kind::kUint32:
    case Kind::kInt64:
    case Kind::kUint64: return " = 0";
    case Kind::kDouble: return " = 0.0";
    case Kind::kEnum: return " = " + f.cpp_type + "{}";
    default: return "";
  }
}

// Accessor return type of a union member.
std::string getter_type(const FieldModel& f) {
  return is_pointer_in_union(f) ? "const " + f.cpp_type + "&" : f.cpp_type;
}

std::string case_name(const RecordModel& r, const FieldModel& f) { return r.cpp_name + "::UnionCase::k" + f.camel; }

std::string hex_tag(uint32_t t) { return std::to_string(t) + "u"; }

// Size expression of one present singular value (no tag), named by expr.
std::string value_size(const FieldModel& f, const std::string& expr) {
  switch (f.kind) {
    case Kind::kBool: return "1";
    case Kind::kInt32: return "kmr_proto::int32_size(" + expr + ")";
    case Kind::kSint32: return "kmr_proto::sint32_size(" + expr + ")";
    case Kind::kUint32:
    case Kind::kUint64: return "kmr_proto::varint_size(" + expr + ")";
    case Kind::kInt64: return "kmr_proto::int64_size(" + expr + ")";
    case Kind::kDouble: return "8";
    case Kind::kEnum: return "kmr_proto::int32_size(kmr_proto::to_i32(" + expr + "))";
    case Kind::kString:
    case Kind::kBytes: return "kmr_proto::varint_size(" + expr + ".size()) + " + expr + ".size()";
    case Kind::kRecord: return "";
  }
  return "";
}

// `owner` is the record's name; a text field's failure names "Owner.field".
std::string write_value(const FieldModel& f, const std::string& expr, const std::string& owner) {
  switch (f.kind) {
    case Kind::kBool: return "out.write_varint(" + expr + " ? 1 : 0);";
    case Kind::kInt32: return "out.write_int32(" + expr + ");";
    case Kind::kSint32: return "out.write_sint32(" + expr + ");";
    case Kind::kUint32:
    case Kind::kUint64: return "out.write_varint(" + expr + ");";
    case Kind::kInt64: return "out.write_varint(static_cast<uint64_t>(" + expr + "));";
    case Kind::kDouble: return "out.write_double(" + expr + ");";
    case Kind::kEnum: return "out.write_int32(kmr_proto::to_i32(" + expr + "));";
    case Kind::kString: return "out.write_string(" + expr + ", \"" + owner + "." + f.schema_name + "\");";
    case Kind::kBytes: return "out.write_delimited(" + expr + ");";
    case Kind::kRecord: return "out.write_record(" + expr + ");";
  }
  return "";
}

std::string read_call(const FieldModel& f, const std::string& target) {
  switch (f.kind) {
    case Kind::kBool: return "in.read_bool(" + target + ")";
    case Kind::kInt32: return "in.read_int32(" + target + ")";
    case Kind::kSint32: return "in.read_sint32(" + target + ")";
    case Kind::kUint32: return "in.read_uint32(" + target + ")";
    case Kind::kInt64: return "in.read_int64(" + target + ")";
    case Kind::kUint64: return "in.read_uint64(" + target + ")";
    case Kind::kDouble: return "in.read_double(" + target + ")";
    case Kind::kEnum: return "in.read_enum(" + target + ")";
    case Kind::kString: return "in.read_string(" + target + ")";
    case Kind::kBytes: return "in.read_bytes(" + target + ")";
    case Kind::kRecord: return "in.read_record(" + target + ")";
  }
  return "";
}

// Condition under which a singular non-union field is written.
std::string present(const FieldModel& f) {
  const std::string& m = f.member;
  switch (f.kind) {
    case Kind::kBool: return m;
    case Kind::kDouble: return m + " != 0.0";  // -0.0 is not written, NaN is
    case Kind::kEnum: return "kmr_proto::to_i32(" + m + ") != 0";
    case Kind::kString:
    case Kind::kBytes: return "!" + m + ".empty()";
    case Kind::kRecord: return m + ".has()";
    default: return m + " != 0";
  }
}

void emit_enum(std::ostringstream& h, const EnumModel& e, const std::string& indent) {
  h << indent << "enum class " << e.schema_name << " : int32_t {\n";
  for (const EnumValue& v : e.values) h << indent << "  " << v.cpp_name << " = " << v.number << ",\n";
  h << indent << "};\n";
}

void emit_class(std::ostringstream& h, const RecordModel& r, const Options& o) {
  const std::string& n = r.name;
  h << "\nclass " << n << " final {\n public:\n";
  for (const EnumModel* e : r.nested_enums) emit_enum(h, *e, "  ");
  if (r.has_union) {
    h << "  enum class UnionCase : uint32_t {\n    kNone = 0,\n";
    for (const FieldModel& f : r.fields) {
      if (f.in_union) h << "    k" << f.camel << " = " << f.number << ",\n";
    }
    h << "  };\n";
  }
  h << "\n  static const " << n << "& default_instance();\n"
    << "  static kmr_common::Result<" << n << "> parse_from_bytes(std::span<const uint8_t> data);\n"
    << "  static kmr_common::Result<" << n << "> parse_from_bytes(const kmr_common::Bytes& data);\n"
    << "  // Reads fields up to the end of the input (or of the enclosing record).\n"
    << "  kmr_common::Status merge_from(kmr_proto::InputStream& in);\n"
    << "  // Stores the encoded sizes of this record and every nested one.\n"
    << "  uint64_t compute_size() const;\n"
    << "  // Needs a compute_size of the unchanged record first.\n"
    << "  kmr_common::Status write_to(kmr_proto::OutputStream& out) const;\n"
    << "  kmr_common::Result<kmr_common::Bytes> write_to_bytes() const;\n"
    << "  // The encoding into `out`, which must hold exactly compute_size() bytes\n"
    << "  // (compute_size of the unchanged record runs first).\n"
    << "  kmr_common::Status write_to_span(std::span<uint8_t> out) const;\n"
    << "  std::string debug_string() const;\n"
    << "  const kmr_proto::UnknownFields& unknown_fields() const { return unknown_.get(); }\n"
    << "  kmr_proto::UnknownFields& mut_unknown_fields() { return unknown_.mut(); }\n"
    << "  uint32_t cached_size() const { return cached_.get(); }\n"
    << "  friend bool operator==(const " << n << "& a, const " << n << "& b);\n";
  if (o.descriptor) {
    h << "  static const google::protobuf::Descriptor* descriptor();\n"
      << "  std::string text_format() const;\n";
  }
  h << "\n";
  for (const FieldModel& f : r.fields) {
    if (!f.in_union) h << "  " << member_type(f) << " " << f.member << default_init(f) << ";\n";
  }
  if (r.has_union) {
    h << "\n  UnionCase union_case() const { return union_.c; }\n"
      << "  void clear_union() { union_.clear(); }\n";
    for (const FieldModel& f : r.fields) {
      if (!f.in_union) continue;
      h << "  bool has_" << f.schema_name << "() const { return union_.c == UnionCase::k" << f.camel << "; }\n"
        << "  " << getter_type(f) << " " << f.member << "() const;\n"
        << "  void set_" << f.schema_name << "(" << f.cpp_type << " v);\n";
      if (f.kind == Kind::kRecord) h << "  " << f.cpp_type << "& mut_" << f.schema_name << "();\n";
    }
  }
  h << "\n private:\n  friend struct kmr_proto::RecordAccess;\n"
    << "  bool merge_fields(kmr_proto::InputStream& in);\n"
    << "  void write_fields(kmr_proto::OutputStream& out) const;\n";
  if (r.has_union) {
    // Scalars in place, everything else boxed: the storage stays trivially copyable.
    h << "  struct UnionValue {\n"
      << "    UnionCase c = UnionCase::kNone;\n"
      << "    union Storage {\n";
    for (const FieldModel& f : r.fields) {
      if (f.in_union) h << "      " << f.cpp_type << (is_pointer_in_union(f) ? "* " : " ") << f.member << ";\n";
    }
    h << "    } s{};\n"
      << "    UnionValue() = default;\n"
      << "    UnionValue(const UnionValue& o);\n"
      << "    UnionValue(UnionValue&& o) noexcept : c(o.c), s(o.s) { o.c = UnionCase::kNone; }\n"
      << "    UnionValue& operator=(const UnionValue& o);\n"
      << "    UnionValue& operator=(UnionValue&& o) noexcept;\n"
      << "    ~UnionValue() { clear(); }\n"
      << "    void clear();\n"
      << "    static bool equal(const UnionValue& a, const UnionValue& b);\n"
      << "  } union_;\n";
  }
  for (const FieldModel& f : r.fields) {
    if (is_packed(f)) h << "  kmr_proto::CachedSize " << f.schema_name << "_packed_size_;\n";
  }
  h << "  kmr_proto::UnknownFieldsPtr unknown_;\n"
    << "  kmr_proto::CachedSize cached_;\n"
    << "};\n";
}

void emit_union_inlines(std::ostringstream& h, const RecordModel& r) {
  for (const FieldModel& f : r.fields) {
    if (!f.in_union) continue;
    const std::string q = r.name + "::";
    std::string fallback;
    switch (f.kind) {
      case Kind::kString: fallback = "kmr_proto::empty_string()"; break;
      case Kind::kBytes: fallback = "kmr_proto::empty_bytes()"; break;
      case Kind::kRecord: fallback = f.cpp_type + "::default_instance()"; break;
      default: fallback = f.cpp_type + "{}";
    }
    std::string value = is_pointer_in_union(f) ? "*union_.s." + f.member : "union_.s." + f.member;
    h << "inline " << getter_type(f) << " " << q << f.member << "() const { return has_" << f.schema_name << "() ? "
      << value << " : " << fallback << "; }\n";
    h << "inline void " << q << "set_" << f.schema_name << "(" << f.cpp_type << " v) {\n  union_.clear();\n";
    if (is_pointer_in_union(f)) {
      h << "  union_.s." << f.member << " = new " << f.cpp_type << "(std::move(v));\n";
    } else {
      h << "  union_.s." << f.member << " = v;\n";
    }
    h << "  union_.c = UnionCase::k" << f.camel << ";\n}\n";
    if (f.kind == Kind::kRecord) {
      h << "inline " << f.cpp_type << "& " << q << "mut_" << f.schema_name << "() {\n"
        << "  if (!has_" << f.schema_name << "()) set_" << f.schema_name << "(" << f.cpp_type << "());\n"
        << "  return *union_.s." << f.member << ";\n}\n";
    }
  }
}

void emit_record_source(std::ostringstream& c, const RecordModel& r, const Options& o) {
  const std::string& n = r.name;
  const std::string q = n + "::";

  c << "\n// ---- " << n << "\n\n";
  c << "const " << n << "& " << q << "default_instance() { return kmr_proto::default_instance_of<" << n << ">(); }\n";
  c << "kmr_common::Result<" << n << "> " << q << "parse_from_bytes(std::span<const uint8_t> data) {\n"
    << "  return kmr_proto::parse_record<" << n << ">(data);\n}\n";
  c << "kmr_common::Result<" << n << "> " << q << "parse_from_bytes(const kmr_common::Bytes& data) {\n"
    << "  return kmr_proto::parse_record<" << n << ">(data);\n}\n";
  c << "kmr_common::Status " << q << "merge_from(kmr_proto::InputStream& in) {\n"
    << "  if (!merge_fields(in)) return in.status();\n  return {};\n}\n";
  c << "kmr_common::Result<kmr_common::Bytes> " << q << "write_to_bytes() const { return kmr_proto::write_record_bytes(*this); }\n";
  c << "kmr_common::Status " << q << "write_to_span(std::span<uint8_t> out) const {\n"
    << "  return kmr_proto::write_record_span(*this, out);\n}\n";
  c << "kmr_common::Status " << q << "write_to(kmr_proto::OutputStream& out) const {\n"
    << "  if (!kmr_proto::size_fits(cached_.get())) return kmr_proto::record_too_large_error(cached_.get());\n"
    << "  write_fields(out);\n  return out.status();\n}\n";

  // merge_fields
  c << "\nbool " << q << "merge_fields(kmr_proto::InputStream& in) {\n  uint32_t tag;\n  while (in.next_tag(tag)) {\n"
    << "    switch (tag) {\n";
  for (const FieldModel& f : r.fields) {
    uint32_t t = tag_of(f, false);
    if (f.in_union && f.kind == Kind::kRecord) {
      // Read straight into the new member: a failed read fails the whole record anyway.
      c << "      case " << hex_tag(t) << ":\n        union_.clear();\n        union_.s." << f.member << " = new "
        << f.cpp_type << "();\n        union_.c = UnionCase::k" << f.camel << ";\n        if (!in.read_record(*union_.s."
        << f.member << ")) return false;\n        continue;\n";
    } else if (f.in_union) {
      c << "      case " << hex_tag(t) << ": {\n        " << f.cpp_type << " v" << (is_pointer_in_union(f) ? "" : "{}")
        << ";\n        if (!" << read_call(f, "v") << ") return false;\n        set_" << f.schema_name
        << "(std::move(v));\n        continue;\n      }\n";
    } else if (is_packed(f)) {
      c << "      case " << hex_tag(tag_of(f, true)) << ":\n        if (!in.read_packed_"
        << (f.kind == Kind::kEnum ? "enum" : "int32") << "(" << f.member << ")) return false;\n        continue;\n";
      c << "      case " << hex_tag(t) << ": {\n        " << f.cpp_type << " v{};\n        if (!in.charge(sizeof(v)) || !"
        << read_call(f, "v") << ") return false;\n        " << f.member << ".push_back(v);\n        continue;\n      }\n";
    } else if (f.repeated) {
      // A nested record charges itself in read_record; other elements here.
      const std::string charge = f.kind == Kind::kRecord ? "" : "!in.charge(sizeof(" + f.cpp_type + ")) || ";
      c << "      case " << hex_tag(t) << ":\n        if (" << charge << "!" << read_call(f, f.member + ".emplace_back()")
        << ") return false;\n        continue;\n";
    } else if (f.kind == Kind::kRecord) {
      c << "      case " << hex_tag(t) << ":\n        if (!" << read_call(f, f.member + ".emplace()")
        << ") return false;\n        continue;\n";
    } else {
      c << "      case " << hex_tag(t) << ":\n        if (!" << read_call(f, f.member) << ") return false;\n        continue;\n";
    }
  }
  c << "      default:\n        break;\n    }\n"
    << "    if (!in.handle_unknown(tag, unknown_.raw())) return false;\n  }\n"
    << "  return in.finish_record(unknown_.raw());\n}\n";

  // compute_size
  c << "\nuint64_t " << q << "compute_size() const {\n  uint64_t n = 0;\n";
  for (const FieldModel& f : r.fields) {
    if (f.in_union) continue;
    uint32_t ts = tag_size(tag_of(f, false));
    if (is_packed(f)) {
      c << "  if (!" << f.member << ".empty()) {\n    uint64_t p = 0;\n    for (auto e : " << f.member << ") p += "
        << value_size(f, "e") << ";\n    " << f.schema_name << "_packed_size_.set(p);\n    n += kmr_proto::delimited_size("
        << ts << ", p);\n  }\n";
    } else if (f.repeated && f.kind == Kind::kRecord) {
      c << "  for (const auto& e : " << f.member << ") n += kmr_proto::delimited_size(" << ts << ", e.compute_size());\n";
    } else if (f.repeated) {
      c << "  for (const auto& e : " << f.member << ") n += " << ts << " + " << value_size(f, "e") << ";\n";
    } else if (f.kind == Kind::kRecord) {
      c << "  if (" << f.member << ".has()) n += kmr_proto::delimited_size(" << ts << ", " << f.member
        << ".get().compute_size());\n";
    } else {
      c << "  if (" << present(f) << ") n += " << ts << " + " << value_size(f, f.member) << ";\n";
    }
  }
  if (r.has_union) {
    c << "  switch (union_.c) {\n    case UnionCase::kNone:\n      break;\n";
    for (const FieldModel& f : r.fields) {
      if (!f.in_union) continue;
      uint32_t ts = tag_size(tag_of(f, false));
      std::string v = is_pointer_in_union(f) ? "(*union_.s." + f.member + ")" : "union_.s." + f.member;
      c << "    case UnionCase::k" << f.camel << ":\n      n += ";
      if (f.kind == Kind::kRecord) {
        c << "kmr_proto::delimited_size(" << ts << ", " << v << ".compute_size());\n";
      } else {
        c << ts << " + " << value_size(f, v) << ";\n";
      }
      c << "      break;\n";
    }
    c << "  }\n";
  }
  c << "  n += unknown_.encoded_size();\n  cached_.set(n);\n  return n;\n}\n";

  // write_fields
  c << "\nvoid " << q << "write_fields(kmr_proto::OutputStream& out) const {\n";
  for (const FieldModel& f : r.fields) {
    if (f.in_union) continue;
    if (is_packed(f)) {
      c << "  if (!" << f.member << ".empty()) {\n    out.write_tag(" << hex_tag(tag_of(f, true)) << ");\n"
        << "    out.write_varint(" << f.schema_name << "_packed_size_.get());\n    for (auto e : " << f.member
        << ") " << write_value(f, "e", n) << "\n  }\n";
    } else if (f.repeated) {
      c << "  for (const auto& e : " << f.member << ") {\n    out.write_tag(" << hex_tag(tag_of(f, false)) << ");\n    "
        << write_value(f, "e", n) << "\n  }\n";
    } else {
      std::string v = f.kind == Kind::kRecord ? f.member + ".get()" : f.member;
      c << "  if (" << present(f) << ") {\n    out.write_tag(" << hex_tag(tag_of(f, false)) << ");\n    "
        << write_value(f, v, n) << "\n  }\n";
    }
  }
  if (r.has_union) {
    c << "  switch (union_.c) {\n    case UnionCase::kNone:\n      break;\n";
    for (const FieldModel& f : r.fields) {
      if (!f.in_union) continue;
      std::string v = is_pointer_in_union(f) ? "*union_.s." + f.member : "union_.s." + f.member;
      c << "    case UnionCase::k" << f.camel << ":\n      out.write_tag(" << hex_tag(tag_of(f, false)) << ");\n      "
        << write_value(f, v, n) << "\n      break;\n";
    }
    c << "  }\n";
  }
  c << "  unknown_.write_to(out);\n}\n";

  // equality
  c << "\nbool operator==(const " << n << "& a, const " << n << "& b) {\n  return ";
  for (const FieldModel& f : r.fields) {
    if (!f.in_union) c << "a." << f.member << " == b." << f.member << " &&\n         ";
  }
  if (r.has_union) c << n << "::UnionValue::equal(a.union_, b.union_) &&\n         ";
  c << "a.unknown_ == b.unknown_;\n}\n";

  // debug form
  c << "\nstd::string " << q << "debug_string() const {\n  kmr_proto::debug::Writer w(\"" << n << "\");\n";
  for (const FieldModel& f : r.fields) {
    if (!f.in_union) c << "  w.field(\"" << f.schema_name << "\", " << f.member << ");\n";
  }
  if (r.has_union) {
    c << "  switch (union_.c) {\n    case UnionCase::kNone:\n      w.no_union_member();\n      break;\n";
    for (const FieldModel& f : r.fields) {
      if (!f.in_union) continue;
      c << "    case UnionCase::k" << f.camel << ":\n      w.union_member(\"" << f.camel << "\", " << f.member
        << "());\n      break;\n";
    }
    c << "  }\n";
  }
  c << "  return w.finish(unknown_, cached_);\n}\n";

  if (r.has_union) {
    const std::string uv = q + "UnionValue";
    c << "\n" << uv << "::UnionValue(const UnionValue& o) : c(o.c), s(o.s) {\n  switch (c) {\n";
    for (const FieldModel& f : r.fields) {
      if (f.in_union && is_pointer_in_union(f)) {
        c << "    case UnionCase::k" << f.camel << ":\n      s." << f.member << " = new " << f.cpp_type << "(*o.s."
          << f.member << ");\n      break;\n";
      }
    }
    c << "    default:\n      break;\n  }\n}\n";
    c << uv << "& " << uv << "::operator=(const UnionValue& o) {\n  if (this != &o) *this = UnionValue(o);\n  return *this;\n}\n";
    c << uv << "& " << uv << "::operator=(UnionValue&& o) noexcept {\n  if (this != &o) {\n    clear();\n"
      << "    c = o.c;\n    s = o.s;\n    o.c = UnionCase::kNone;\n  }\n  return *this;\n}\n";
    c << "void " << uv << "::clear() {\n  switch (c) {\n";
    for (const FieldModel& f : r.fields) {
      if (f.in_union && is_pointer_in_union(f)) {
        c << "    case UnionCase::k" << f.camel << ":\n      delete s." << f.member << ";\n      break;\n";
      }
    }
    c << "    default:\n      break;\n  }\n  c = UnionCase::kNone;\n}\n";
    c << "bool " << uv << "::equal(const UnionValue& a, const UnionValue& b) {\n  if (a.c != b.c) return false;\n"
      << "  switch (a.c) {\n    case " << r.cpp_name << "::UnionCase::kNone:\n      return true;\n";
    for (const FieldModel& f : r.fields) {
      if (!f.in_union) continue;
      c << "    case " << case_name(r, f) << ":\n      return "
        << (is_pointer_in_union(f) ? "*a.s." + f.member + " == *b.s." + f.member : "a.s." + f.member + " == b.s." + f.member)
        << ";\n";
    }
    c << "  }\n  return false;\n}\n";
  }

  if (o.descriptor) {
    c << "\nconst google::protobuf::Descriptor* " << q << "descriptor() {\n"
      << "  static const google::protobuf::Descriptor* d = kmr_proto::find_message(schema_file_descriptor(), \"" << n
      << "\");\n  return d;\n}\n";
    c << "std::string " << q << "text_format() const { return kmr_proto::text_format(descriptor(), write_to_bytes()); }\n";
  }
}

void emit_enum_source(std::ostringstream& c, const EnumModel& e, const Options& o) {
  c << "\ntemplate <>\nstd::optional<" << e.cpp_name << "> from_i32<" << e.cpp_name << ">(int32_t n) {\n  switch (n) {\n";
  std::vector<int32_t> seen;
  for (const EnumValue& v : e.values) {
    if (std::find(seen.begin(), seen.end(), v.number) != seen.end()) continue;  // alias
    seen.push_back(v.number);
    c << "    case " << v.number << ":\n";
  }
  c << "      return static_cast<" << e.cpp_name << ">(n);\n    default:\n      return std::nullopt;\n  }\n}\n";
  c << "template <>\nstd::string_view enum_name<" << e.cpp_name << ">(" << e.cpp_name << " e) {\n  switch (to_i32(e)) {\n";
  seen.clear();
  for (const EnumValue& v : e.values) {
    if (std::find(seen.begin(), seen.end(), v.number) != seen.end()) continue;
    seen.push_back(v.number);
    c << "    case " << v.number << ":\n      return \"" << v.schema_name << "\";\n";
  }
  c << "    default:\n      return {};\n  }\n}\n";
  if (o.descriptor) {
    c << "template <>\nconst google::protobuf::EnumDescriptor* enum_descriptor<" << e.cpp_name << ">() {\n"
      << "  static const google::protobuf::EnumDescriptor* d = ::" << "ENUM_NS" << "::find_enum_descriptor(\""
      << e.relative_name << "\");\n  return d;\n}\n";
  }
}

std::string header_comment(const SchemaModel& m, const Options& o) {
  return "// Generated by tools/kmr_protogen from " + m.proto_file + "; do not edit.\n" +
         "// Regenerated by the build (kmr_generate_records in proto/CMakeLists.txt) as " + o.header_path + ".\n";
}

}  // namespace

std::string emit_header(const SchemaModel& m, const Options& o) {
  std::ostringstream h;
  h << header_comment(m, o) << "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <span>\n#include <string>\n"
    << "#include <string_view>\n#include <vector>\n\n#include \"kmr_common/protobuf/record.hpp\"\n";
  if (o.descriptor) h << "#include \"kmr_common/protobuf/descriptor_support.hpp\"\n";
  h << "\nnamespace " << m.ns << " {\n\n";
  for (const RecordModel& r : m.records) h << "class " << r.name << ";\n";
  h << "\n";
  for (const EnumModel& e : m.enums) {
    if (e.relative_name == e.schema_name) emit_enum(h, e, "");
  }
  for (const RecordModel& r : m.records) emit_class(h, r, o);
  h << "\n// Union member accessors, after all records are complete.\n";
  for (const RecordModel& r : m.records) emit_union_inlines(h, r);
  if (o.descriptor) {
    h << "\n// The serialized FileDescriptorProto of " << m.proto_file << ", as protoc emits it.\n"
      << "std::span<const uint8_t> schema_descriptor_bytes();\n"
      << "// Parsed on first use (thread-safe), then kept.\n"
      << "const google::protobuf::FileDescriptor* schema_file_descriptor();\n"
      << "// Names relative to the package: \"VideoFrame\", \"BackNotification.PrivacyModeState\"; null when unknown.\n"
      << "const google::protobuf::Descriptor* find_record_descriptor(std::string_view name);\n"
      << "const google::protobuf::EnumDescriptor* find_enum_descriptor(std::string_view name);\n";
  }
  h << "\n}  // namespace " << m.ns << "\n\nnamespace kmr_proto {\n";
  for (const EnumModel& e : m.enums) {
    h << "template <>\nstd::optional<" << e.cpp_name << "> from_i32<" << e.cpp_name << ">(int32_t n);\n";
    h << "template <>\nstd::string_view enum_name<" << e.cpp_name << ">(" << e.cpp_name << " e);\n";
    if (o.descriptor) h << "template <>\nconst google::protobuf::EnumDescriptor* enum_descriptor<" << e.cpp_name << ">();\n";
  }
  h << "}  // namespace kmr_proto\n";
  return h.str();
}

std::vector<std::string> emit_sources(const SchemaModel& m, const Options& o) {
  std::vector<std::ostringstream> parts(static_cast<size_t>(o.parts));
  for (auto& c : parts) {
    c << header_comment(m, o) << "#include \"" << o.header_path << "\"\n";
  }
  if (o.descriptor) {
    auto& c = parts[0];
    c << "\n#include <google/protobuf/descriptor.h>\n\nnamespace " << m.ns << " {\n\nnamespace {\n"
      << "const uint8_t kSchemaDescriptor[] = {";
    for (size_t i = 0; i < m.serialized_descriptor.size(); ++i) {
      if (i % 16 == 0) c << "\n   ";
      c << " " << static_cast<unsigned>(static_cast<uint8_t>(m.serialized_descriptor[i])) << ",";
    }
    c << "\n};\n}  // namespace\n\n"
      << "std::span<const uint8_t> schema_descriptor_bytes() { return kSchemaDescriptor; }\n"
      << "const google::protobuf::FileDescriptor* schema_file_descriptor() {\n"
      << "  static const google::protobuf::FileDescriptor* f = kmr_proto::build_file_descriptor(kSchemaDescriptor);\n"
      << "  return f;\n}\n"
      << "const google::protobuf::Descriptor* find_record_descriptor(std::string_view name) {\n"
      << "  return kmr_proto::find_message(schema_file_descriptor(), name);\n}\n"
      << "const google::protobuf::EnumDescriptor* find_enum_descriptor(std::string_view name) {\n"
      << "  return kmr_proto::find_enum(schema_file_descriptor(), name);\n}\n\n}  // namespace " << m.ns << "\n";
  }
  for (auto& c : parts) c << "\nnamespace " << m.ns << " {\n";
  for (size_t i = 0; i < m.records.size(); ++i) emit_record_source(parts[i % parts.size()], m.records[i], o);
  for (auto& c : parts) c << "\n}  // namespace " << m.ns << "\n";
  std::ostringstream& e = parts.back();
  e << "\nnamespace kmr_proto {\n";
  std::ostringstream enums;
  for (const EnumModel& en : m.enums) emit_enum_source(enums, en, o);
  std::string text = enums.str();
  for (size_t pos; (pos = text.find("ENUM_NS")) != std::string::npos;) text.replace(pos, 7, m.ns);
  e << text << "\n}  // namespace kmr_proto\n";
  std::vector<std::string> out;
  for (auto& c : parts) out.push_back(c.str());
  return out;
}

}  // namespace kmr_protogen
