#include "ui/models/account_models.hpp"

#include "ui/models/home_models.hpp"

namespace veltrano::ui {

AccountModels::AccountModels(UiEngine& engine, PlatformFFI& platform, HomeModels& home)
    : home_(home),
      http_(engine, nullptr),
      user_(engine, http_),
      ab_(engine, http_, user_, platform, true),
      group_(engine, http_, user_, platform) {
  user_.ab = &ab_;
  user_.group = &group_;
  user_.resetAb = [this](std::function<void()> done) { ab_.reset(std::move(done)); };
  user_.resetGroup = [this](std::function<void()> done) { group_.reset(std::move(done)); };
  home_.abModel = &ab_;
  home_.groupModel = &group_;
  ab_.loadCache();
  group_.loadCache();
}

AccountModels::~AccountModels() {
  home_.abModel = nullptr;
  home_.groupModel = nullptr;
}

}  // namespace veltrano::ui
