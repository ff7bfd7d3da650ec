// kmr_protogen: the record generator.
//
// Reads a `protoc --descriptor_set_out` file (one proto3 file, no imports) and
// emits C++ record classes over the runtime in libs/kmr_common/protobuf: one
// header and a few source files, optionally with the serialized descriptor
// embedded (descriptor lookup, text form) and a test-support file that fills
// every record with sample values.
//
// Naming rules of the generated code:
//   - the package becomes the namespace ("kmr" -> kmr, "a.b" -> a::b);
//   - records, enumerations and their values keep their schema names;
//   - non-union fields are public data members named as in the schema;
//   - a name that is a C++ keyword, a common C macro or one of the generated
//     member names gets a trailing underscore (`union` is a keyword, so the
//     union's accessors are spelled union_case() and clear_union());
//   - union members get has_X, X, set_X and for records mut_X, plus the case
//     enum UnionCase { kNone = 0, k<UpperCamel> = field number }.
//
// Model: the descriptor is turned into plain structs first, so the emitters
// deal only with kinds and C++ spellings.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kmr_protogen {

enum class Kind { kBool, kInt32, kSint32, kUint32, kInt64, kUint64, kDouble, kString, kBytes, kEnum, kRecord };

struct EnumValue {
  std::string schema_name;
  std::string cpp_name;
  int32_t number;
};

struct EnumModel {
  std::string schema_name;    // as in the schema, e.g. "PrivacyModeState"
  std::string relative_name;  // relative to the package, e.g. "BackNotification.PrivacyModeState"
  std::string cpp_name;       // fully qualified, e.g. "::kmr::BackNotification::PrivacyModeState"
  std::vector<EnumValue> values;
};

struct FieldModel {
  std::string schema_name;
  std::string member;       // C++ member or accessor name
  std::string camel;        // UpperCamel of the schema name (debug form, case enum)
  uint32_t number;
  Kind kind;
  bool repeated = false;
  bool in_union = false;
  std::string cpp_type;     // element type, fully qualified
  const EnumModel* enum_type = nullptr;
  std::string record_type;  // relative name of a record-typed field
};

struct RecordModel {
  std::string name;      // schema name (= class name)
  std::string cpp_name;  // fully qualified
  std::vector<FieldModel> fields;  // declaration order
  bool has_union = false;
  std::vector<const EnumModel*> nested_enums;
};

struct SchemaModel {
  std::string proto_file;
  std::string package;
  std::string ns;  // C++ namespace, no leading ::
  std::vector<EnumModel> enums;       // file-level and nested
  std::vector<RecordModel> records;   // in an order where nested enums are declared before use
  std::string serialized_descriptor;  // FileDescriptorProto bytes
};

// Fails (false, with a message in error) on schema features the records don't support.
bool build_model(const google::protobuf::FileDescriptor* file, SchemaModel& out, std::string& error);

std::string upper_camel(const std::string& snake);
std::string cpp_identifier(const std::string& name);
uint32_t tag_of(const FieldModel& f, bool packed_form);
uint32_t tag_size(uint32_t tag);

struct Options {
  std::string header_path;  // include path of the header, e.g. "base/message.hpp"
  std::string out_dir;
  bool descriptor = false;
  bool samples = false;
  int parts = 1;
};

std::string emit_header(const SchemaModel& m, const Options& o);
std::vector<std::string> emit_sources(const SchemaModel& m, const Options& o);
std::string emit_samples_header(const SchemaModel& m, const Options& o);
std::string emit_samples_source(const SchemaModel& m, const Options& o);

}  // namespace kmr_protogen
