#include "ipc/payloads.hpp"

namespace marivolte::ipc {

void Codec<DataKeyboard>::write(JsonWriter& w, const DataKeyboard& v) { write_adjacent(w, v); }
DecodeStatus Codec<DataKeyboard>::read(ValueSource& s, DataKeyboard& v) { return read_adjacent(s, v, "DataKeyboard"); }

void Codec<DataKeyboardResponse>::write(JsonWriter& w, const DataKeyboardResponse& v) { write_adjacent(w, v); }
DecodeStatus Codec<DataKeyboardResponse>::read(ValueSource& s, DataKeyboardResponse& v) {
  return read_adjacent(s, v, "DataKeyboardResponse");
}

void Codec<DataMouse>::write(JsonWriter& w, const DataMouse& v) { write_adjacent(w, v); }
DecodeStatus Codec<DataMouse>::read(ValueSource& s, DataMouse& v) { return read_adjacent(s, v, "DataMouse"); }

void Codec<DataControl>::write(JsonWriter& w, const DataControl& v) { write_adjacent(w, v); }
DecodeStatus Codec<DataControl>::read(ValueSource& s, DataControl& v) { return read_adjacent(s, v, "DataControl"); }

void Codec<DataPortableService>::write(JsonWriter& w, const DataPortableService& v) { write_adjacent(w, v); }
DecodeStatus Codec<DataPortableService>::read(ValueSource& s, DataPortableService& v) {
  return read_adjacent(s, v, "DataPortableService");
}

void serialize_data_keyboard(const DataKeyboard& v, std::string& out) {
  JsonWriter w(out);
  Codec<DataKeyboard>::write(w, v);
}
void serialize_data_mouse(const DataMouse& v, std::string& out) {
  JsonWriter w(out);
  Codec<DataMouse>::write(w, v);
}
void serialize_data_portable_service(const DataPortableService& v, std::string& out) {
  JsonWriter w(out);
  Codec<DataPortableService>::write(w, v);
}

std::optional<size_t> data_keyboard_variant_from_str(std::string_view name) {
  return find_name(VariantNames<DataKeyboard>::kNames, name);
}
std::optional<size_t> data_mouse_variant_from_str(std::string_view name) {
  return find_name(VariantNames<DataMouse>::kNames, name);
}
std::optional<size_t> data_portable_service_variant_from_str(std::string_view name) {
  return find_name(VariantNames<DataPortableService>::kNames, name);
}

}  // namespace marivolte::ipc
