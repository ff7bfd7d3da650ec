// What the account sign-in dialogs ask the core: this device's ID and UUID
// for the account server, whether the build hides the password sign-in, and
// the store of a signed-in account's token and user record.
// Lifecycle: a handle on the engine's core; copy freely while the engine lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <functional>

namespace veltrano::ui {

class UiEngine;

class SignInStore {
 public:
  explicit SignInStore(UiEngine& engine) : engine_(&engine) {}

  void deviceIds(std::function<void(QString id, QString uuid)> next);
  bool passwordLoginHidden();
  // `done` once the token, and then the user record (a JSON text), are stored.
  void storeToken(const QString& accessToken, std::function<void()> done);
  void storeSignIn(const QString& accessToken, const QString& userInfo, std::function<void()> done);

 private:
  UiEngine* engine_;
};

}  // namespace veltrano::ui
