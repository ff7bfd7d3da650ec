// BufferedSource (json_source.hpp): the source that walks a JsonValue, the
// tree a content read before its tag was kept in.
#include "ipc/json_source.hpp"

namespace marivolte::ipc {

using K = IpcDecodeErrorKind;

IpcDecodeError BufferedSource::error(IpcDecodeErrorKind kind, std::string detail) const {
  return IpcDecodeError{kind, std::move(detail), where_.first, where_.second};
}

Decoded<const JsonValue*> BufferedSource::take(JsonKind expected) {
  if (!cur_) return error(K::kSyntax, "no value to read");
  if (json_kind(*cur_) != expected) return invalid_type(json_kind(*cur_), json_kind_name(expected));
  const JsonValue* p = cur_;
  cur_ = nullptr;
  return p;
}

Decoded<JsonKind> BufferedSource::peek() {
  if (!cur_) return error(K::kSyntax, "no value to read");
  return json_kind(*cur_);
}

DecodeStatus BufferedSource::read_null() {
  IPC_TRY(take(JsonKind::kNull));
  return {};
}

Decoded<bool> BufferedSource::read_bool() {
  IPC_TRY_ASSIGN(const JsonValue* p, take(JsonKind::kBool));
  return std::get<bool>(p->v);
}

Decoded<JsonNumber> BufferedSource::read_number() {
  IPC_TRY_ASSIGN(const JsonValue* p, take(JsonKind::kNumber));
  return json_number(*p);
}

Decoded<std::string> BufferedSource::read_string() {
  IPC_TRY_ASSIGN(const JsonValue* p, take(JsonKind::kString));
  return std::get<std::string>(p->v);
}

DecodeStatus BufferedSource::begin_array() {
  IPC_TRY_ASSIGN(const JsonValue* p, take(JsonKind::kArray));
  frames_.push_back({p, 0});
  return {};
}

Decoded<bool> BufferedSource::next_element() {
  Frame& top = frames_.back();
  const auto& a = top.node->arr();
  if (top.next < a.size()) {
    cur_ = &a[top.next++];
    return true;
  }
  frames_.pop_back();
  return false;
}

DecodeStatus BufferedSource::begin_object() {
  IPC_TRY_ASSIGN(const JsonValue* p, take(JsonKind::kObject));
  frames_.push_back({p, 0});
  return {};
}

Decoded<std::optional<std::string>> BufferedSource::next_key() {
  Frame& top = frames_.back();
  const auto& o = top.node->obj().members;
  std::optional<std::string> key;
  if (top.next < o.size()) {
    const auto& member = o[top.next++];
    cur_ = &member.second;
    key = member.first;
    return key;
  }
  frames_.pop_back();
  return key;
}

DecodeStatus BufferedSource::skip_value() {
  if (!cur_) return error(K::kSyntax, "no value to read");
  cur_ = nullptr;
  return {};
}

Decoded<JsonValue> BufferedSource::buffer_value() {
  if (!cur_) return error(K::kSyntax, "no value to read");
  JsonValue copy = *cur_;
  cur_ = nullptr;
  return copy;
}

IpcDecodeError BufferedSource::extra_element(size_t expected) {
  size_t count = frames_.empty() ? 0 : frames_.back().node->arr().size();
  return error(K::kInvalidLength,
               std::to_string(count) + " elements, expected " + std::to_string(expected));
}

Decoded<EnumHead> BufferedSource::begin_external_enum(std::string_view what) {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  if (k == JsonKind::kString) {
    IPC_TRY_ASSIGN(std::string name, read_string());
    return EnumHead{std::move(name), false};
  }
  if (k == JsonKind::kObject) {
    if (cur_->obj().size() != 1) {
      return error(K::kInvalidValue, "expected an object with a single key for " + std::string(what));
    }
    IPC_TRY(begin_object());
    IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
    return EnumHead{std::move(*key), true};
  }
  return invalid_type(k, "a string or an object for " + std::string(what));
}

DecodeStatus BufferedSource::end_external_enum() {
  IPC_TRY_ASSIGN(std::optional<std::string> key, next_key());
  if (key) return error(K::kInvalidValue, "more than one member");
  return {};
}

DecodeStatus BufferedSource::read_unit_value(std::string_view what) {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  if (k == JsonKind::kNull) return read_null();
  // The buffered form also takes an empty object for a unit.
  if (k == JsonKind::kObject && cur_->obj().empty()) {
    cur_ = nullptr;
    return {};
  }
  return invalid_type(k, "null for the unit variant " + std::string(what));
}

Decoded<ArrayTag> BufferedSource::read_array_tag(std::string_view what) {
  IPC_TRY_ASSIGN(JsonKind k, peek());
  if (k == JsonKind::kString) {
    IPC_TRY_ASSIGN(std::string name, read_string());
    return ArrayTag{std::move(name), 0};
  }
  if (k == JsonKind::kNumber && json_number(*cur_).kind == JsonNumber::Kind::kUnsigned) {
    IPC_TRY_ASSIGN(JsonNumber n, read_number());
    return ArrayTag{std::nullopt, n.u};
  }
  return invalid_type(k, "a variant name or index of " + std::string(what));
}

}  // namespace marivolte::ipc
