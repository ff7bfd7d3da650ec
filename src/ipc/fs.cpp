#include "ipc/fs.hpp"

namespace marivolte::ipc {

DecodeStatus BlockDataCodec::read(ValueSource& s, kmr_common::Bytes& v) {
  IPC_TRY_ASSIGN(JsonKind k, s.peek());
  if (k == JsonKind::kString) {
    IPC_TRY_ASSIGN(std::string text, s.read_string());
    v = kmr_common::Bytes::from_string(text);
    return {};
  }
  if (k != JsonKind::kArray) return s.invalid_type(k, "a byte array or a string");
  return Codec<kmr_common::Bytes>::read(s, v);
}

void Codec<FS>::write(JsonWriter& w, const FS& v) { write_adjacent(w, v); }
DecodeStatus Codec<FS>::read(ValueSource& s, FS& v) { return read_adjacent(s, v, "FS"); }

}  // namespace marivolte::ipc
