// The main window's account models: the HTTP service on the core route, the
// signed-in user, its address books (with their sync timer) and its device
// groups. Made once the main window's global FFI is up; they register with
// the platform layer, so their owner is destroyed before it.
// Threading: GUI thread only.
#pragma once

#include <memory>

#include "ui/models/account_ab_model.hpp"
#include "ui/models/account_group_model.hpp"
#include "ui/models/user_model.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

struct HomeModels;

// Ties the user to its book and group models (they reset and pull with it)
// and the book to the group (a legacy book fills its peers' empty fields
// from the device-group peer of the same id).
void connectAccountModels(UserModel& user, AccountAbModel& ab, AccountGroupModel& group);

class AccountModels {
 public:
  // Plugs the book and group models into `home`, loads both caches and then
  // refreshes the signed-in user; answers the main window's user refresh.
  AccountModels(UiEngine& engine, PlatformFFI& platform, HomeModels& home);
  ~AccountModels();
  AccountModels(const AccountModels&) = delete;
  AccountModels& operator=(const AccountModels&) = delete;

  UserModel& user() { return user_; }
  AccountAbModel& ab() { return ab_; }
  AccountGroupModel& group() { return group_; }

 private:
  UiEngine& engine_;
  HomeModels& home_;
  HttpService http_;
  UserModel user_;
  AccountAbModel ab_;
  AccountGroupModel group_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
