#include "ipc/data.hpp"

#include <sodium.h>

namespace marivolte::ipc {

const std::array<std::string_view, 2> kSwitchSidesUuidOpNames{"Check", "Consume"};

std::string_view data_variant_name(const Data& d) { return VariantNames<Data>::kNames[d.index()]; }

void Codec<PrivacyModeState>::write(JsonWriter& w, const PrivacyModeState& v) { write_adjacent(w, v); }
DecodeStatus Codec<PrivacyModeState>::read(ValueSource& s, PrivacyModeState& v) {
  return read_adjacent(s, v, "PrivacyModeState");
}

void Codec<SwitchSidesUuidOp>::write(JsonWriter& w, SwitchSidesUuidOp v) {
  w.string(kSwitchSidesUuidOpNames[static_cast<size_t>(v)]);
}
DecodeStatus Codec<SwitchSidesUuidOp>::read(ValueSource& s, SwitchSidesUuidOp& v) {
  return read_plain_enum(s, v, "SwitchSidesUuidOp", kSwitchSidesUuidOpNames);
}

void Codec<TrustedDeviceManagementOp>::write(JsonWriter& w, const TrustedDeviceManagementOp& v) {
  write_external(w, v);
}
DecodeStatus Codec<TrustedDeviceManagementOp>::read(ValueSource& s, TrustedDeviceManagementOp& v) {
  return read_external(s, v, "TrustedDeviceManagementOp");
}

void Codec<TrustedDeviceManagementOutcome>::write(JsonWriter& w, const TrustedDeviceManagementOutcome& v) {
  write_external(w, v);
}
DecodeStatus Codec<TrustedDeviceManagementOutcome>::read(ValueSource& s, TrustedDeviceManagementOutcome& v) {
  return read_external(s, v, "TrustedDeviceManagementOutcome");
}

void Codec<Cursor>::write(JsonWriter& w, const Cursor& v) {
  w.raw("{\"t\":\"Cursor\",\"x\":");
  w.float32(v.x.value());
  w.raw(",\"y\":");
  w.float32(v.y.value());
  w.raw(",\"argb\":");
  w.unsigned_integer(v.argb);
  w.raw(",\"btns\":");
  w.signed_integer(v.btns);
  w.raw(",\"text\":");
  w.string(v.text);
  w.raw('}');
}

DecodeStatus Codec<Cursor>::read(ValueSource& s, Cursor& v) {
  // By key (the leading "t" is just another skipped key), or as the five values in order.
  IPC_TRY_ASSIGN(JsonKind k, s.peek());
  if (k == JsonKind::kArray) return read_tuple(s, v, "struct Cursor with 5 elements");
  return read_record(s, v, "struct Cursor");
}

void Codec<CustomEvent>::write(JsonWriter& w, const CustomEvent& v) { write_adjacent(w, v); }
DecodeStatus Codec<CustomEvent>::read(ValueSource& s, CustomEvent& v) { return read_adjacent(s, v, "CustomEvent"); }

void Codec<Data>::write(JsonWriter& w, const Data& v) { write_adjacent(w, v); }
DecodeStatus Codec<Data>::read(ValueSource& s, Data& v) { return read_adjacent(s, v, "Data"); }

void serialize_ipc_data(const Data& d, std::string& out) {
  JsonWriter w(out);
  Codec<Data>::write(w, d);
}

std::string serialize_ipc_data(const Data& d) {
  std::string out;
  serialize_ipc_data(d, out);
  return out;
}

bool carries_secret(const Data& d) {
  if (const auto* item = std::get_if<data::Config>(&d)) {
    return item->name == "permanent-password" || item->name == "unlock-pin" || item->name == "temporary-password" ||
           item->name == "permanent-password-storage-and-salt";
  }
  return std::holds_alternative<data::SyncConfig>(d) || std::holds_alternative<data::Socks>(d) ||
         std::holds_alternative<data::SocksWs>(d) || std::holds_alternative<data::ConfirmedKey>(d);
}

kmr_common::Result<std::string> try_serialize_ipc_data(const Data& d) {
  std::string out;
  JsonWriter w(out);
  Codec<Data>::write(w, d);
  if (w.error()) {
    if (!out.empty()) sodium_memzero(out.data(), out.size());  // may hold the secrets of a sync pair
    return kmr_common::make_error(*w.error());
  }
  return out;
}

Decoded<Data> deserialize_ipc_data(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return IpcDecodeError{IpcDecodeErrorKind::kSyntax, "the frame is not valid UTF-8", 0, 0};
  }
  TextSource src(text);
  Data d;
  IPC_TRY(Codec<Data>::read(src, d));
  IPC_TRY(src.finish());
  return d;
}

}  // namespace marivolte::ipc
