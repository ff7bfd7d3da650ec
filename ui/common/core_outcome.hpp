// Asynchronous core calls whose failure the caller acts on. CoreBridge::call
// logs a failure and answers null, which a unit result cannot tell from a
// success; a binding that also offers CoreOutcomes hands the core's error
// text over instead.
// Threading: GUI thread only; `done` runs queued on it.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <optional>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

// The answer, or null and the core's error text.
using CoreOutcome = std::function<void(const QVariant& value, const std::optional<QString>& error)>;

class CoreOutcomes {
 public:
  virtual ~CoreOutcomes() = default;
  // An "async" function of the table.
  virtual void callOutcome(const QString& name, const QVariantList& args, CoreOutcome done) = 0;
};

// Through the binding's CoreOutcomes; a binding without them answers as
// `call` does, with no error.
inline void callOutcome(CoreBridge& core, const QString& name, const QVariantList& args, CoreOutcome done) {
  if (auto* o = dynamic_cast<CoreOutcomes*>(&core)) {
    o->callOutcome(name, args, std::move(done));
    return;
  }
  core.call(name, args, [done](const QVariant& v) {
    if (done) done(v, std::nullopt);
  });
}

}  // namespace veltrano::ui
