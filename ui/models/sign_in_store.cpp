#include "ui/models/sign_in_store.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

void SignInStore::deviceIds(std::function<void(QString, QString)> next) {
  UiEngine* e = engine_;
  e->core().main_get_my_id([e, next = std::move(next)](const QString& id) {
    e->core().main_get_uuid([id, next](const QString& uuid) { next(id, uuid); });
  });
}

bool SignInStore::passwordLoginHidden() {
  return isBuildinOptionOn(*engine_, QStringLiteral("hide-account-password-login"));
}

void SignInStore::storeToken(const QString& accessToken, std::function<void()> done) {
  engine_->core().main_set_local_option(QStringLiteral("access_token"), accessToken, std::move(done));
}

void SignInStore::storeSignIn(const QString& accessToken, const QString& userInfo, std::function<void()> done) {
  UiEngine* e = engine_;
  e->core().main_set_local_option(QStringLiteral("access_token"), accessToken, [e, userInfo, done = std::move(done)] {
    e->core().main_set_local_option(QStringLiteral("user_info"), userInfo, done);
  });
}

}  // namespace veltrano::ui
