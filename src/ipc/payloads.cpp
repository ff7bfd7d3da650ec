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

}  // namespace marivolte::ipc
