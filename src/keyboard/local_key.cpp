#include "keyboard/local_key.hpp"

#include <algorithm>
#include <initializer_list>

namespace marivolte::keyboard {
namespace {

using P = PhysicalKey;

bool one_of(const LocalKey& k, std::initializer_list<P> keys) {
  return std::find(keys.begin(), keys.end(), k.key) != keys.end();
}

}  // namespace

bool is_modifier_key(const LocalKey& k) {
  return one_of(k, {P::kAlt, P::kAltGr, P::kControlLeft, P::kControlRight, P::kMetaLeft, P::kMetaRight,
                    P::kShiftLeft, P::kShiftRight});
}

bool is_letter_key(const LocalKey& k) {
  return one_of(k, {P::kKeyQ, P::kKeyW, P::kKeyE, P::kKeyR, P::kKeyT, P::kKeyY, P::kKeyU, P::kKeyI, P::kKeyO,
                    P::kKeyP, P::kLeftBracket, P::kRightBracket, P::kKeyA, P::kKeyS, P::kKeyD, P::kKeyF,
                    P::kKeyG, P::kKeyH, P::kKeyJ, P::kKeyK, P::kKeyL, P::kSemiColon, P::kQuote, P::kKeyZ,
                    P::kKeyX, P::kKeyC, P::kKeyV, P::kKeyB, P::kKeyN, P::kKeyM, P::kComma, P::kDot});
}

bool is_keypad_key(const LocalKey& k) {
  return one_of(k, {P::kKp0, P::kKp1, P::kKp2, P::kKp3, P::kKp4, P::kKp5, P::kKp6, P::kKp7, P::kKp8, P::kKp9,
                    P::kKpMinus, P::kKpPlus, P::kKpMultiply, P::kKpDivide, P::kKpDecimal});
}

LocalKeyEvent key_event_of(PhysicalKey key, EventKind kind, std::optional<std::string> text) {
  LocalKeyEvent e;
  e.kind = kind;
  e.key = key;
  if (const vorix::KeyRow* r = vorix::row_of_key(key)) {
    e.platform_code = r->mac;
    e.position_code = r->mac;
    e.usb_hid = r->hid;
  }
  if (text) e.text = KeyText{{}, std::move(text), false};
  return e;
}

LocalKey local_key_of_mac(uint32_t mac_code) {
  if (const vorix::KeyRow* r = vorix::row_of_mac(mac_code)) return r->key;
  return LocalKey(PhysicalKey::kUnknown, mac_code);
}

}  // namespace marivolte::keyboard
