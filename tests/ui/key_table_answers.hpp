// The core's key table behind a recording core: the answers of
// main_hid_usage_of_x_keycode come from the table the core itself reads, so
// a test's X keycodes map as in the program. Kept in front of the test's own
// answer function, which it calls for every other name.
#pragma once

#include "tests/ui/support/recording_core.hpp"
#include "vorix/keys/key_table.hpp"

namespace veltrano::ui::testing {

inline void answerKeyTable(RecordingCore& core) {
  core.answer = [own = core.answer](const QString& name, const QVariantList& args) -> QVariant {
    if (name == QLatin1String("main_hid_usage_of_x_keycode")) {
      const vorix::KeyRow* row = vorix::row_of_x_keycode(args.value(0).toUInt());
      return row ? static_cast<int>(row->hid) : 0;
    }
    return own ? own(name, args) : QVariant();
  };
}

}  // namespace veltrano::ui::testing
