#include "core_main/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <ostream>

#include "common/api_url.hpp"
#include "common/custom_client.hpp"
#include "common/custom_server.hpp"
#include "common/json_strict.hpp"
#include "common/process.hpp"
#include "common/signed_text.hpp"
#include "common/text.hpp"
#include "common/translate.hpp"
#include "ipc/client.hpp"
#include "kmr_common/base/read_file.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/transport/util.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_metadata.hpp"
#include "updater/verified_dmg.hpp"

namespace marivolte::core_main {

namespace fs = std::filesystem;
using kmr_common::config::Config;
using kmr_common::config::Config2;
static const kmr_common::log::Logger logger{"vuzadozedid::core_main"};
static const kmr_common::log::Logger update_logger{"vuzadozedid::manual_update"};

namespace {

kmr_common::Result<CoreMainOutcome> done() { return CoreMainOutcome{Done{}}; }

// A refusal a script must see: its text on stderr, status 1.
kmr_common::Result<CoreMainOutcome> refuse(CoreMainEnv& env, std::string_view text) {
  *env.err << text << "\n";
  return CoreMainOutcome{Failed{1}};
}

bool admin_ok() { return common::is_installed() && common::is_root(); }
constexpr std::string_view kAdminRequired = "Installation and administrative privileges required!";

// The token after the first "--token"; nothing when absent or last.
std::optional<std::string> token_arg(const std::vector<std::string>& args) { return get_arg_value(args, "--token"); }

std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

kmr_common::Result<CoreMainOutcome> run_update(CoreMainEnv& env) {
  const auto& a = env.args;
  std::ostream& out = *env.out;
  if (a.size() == 1) {
    out << "Starting update process...\n";
    KMR_LOG_INFO(update_logger, "Starting update process...");
    if (env.services.relaunch_after_update_check) KMR_TRY(env.services.relaunch_after_update_check());
    out << common::translate_sys_locale("Updated successfully!") << "\n";
    KMR_LOG_INFO(update_logger, "Updated successfully!");
    return done();
  }
  if (a.size() == 2 && a[1].ends_with(".dmg")) {
    // An image without signed metadata could be anything: never install it.
    constexpr std::string_view kWarn = "legacy offline update: signed metadata not found; release hash was not verified";
    *env.err << "Warning: " << kWarn << "\n";
    KMR_LOG_WARN(update_logger, "{}", kWarn);
    return kmr_common::make_error(
        "Refusing to install an update image without signed metadata; use --update image --metadata file "
        "--signature file");
  }
  if (a.size() == 6 && a[1].ends_with(".dmg") && a[2] == "--metadata" && a[4] == "--signature") {
    const fs::path image(a[1]);
    const std::string image_name = image.filename().string();
    if (image_name.empty()) return kmr_common::make_error("invalid update DMG file name");
    KMR_TRY_ASSIGN(auto metadata, updater::read_update_sidecar(a[3]));
    KMR_TRY_ASSIGN(auto signature, updater::read_update_sidecar(a[5]));
    auto bundle = env.services.main_bundle_identifier ? env.services.main_bundle_identifier() : std::nullopt;
    if (!bundle) return kmr_common::make_error("client bundle identifier is missing");
    std::string package_id = *bundle;
    if (kmr_common::config::APP_NAME().get() == "Veltrano" && *bundle == "com.dovrent.veltrano") package_id = "veltrano";
    auto md = common::parse_strict_object(std::string_view(reinterpret_cast<const char*>(metadata.data()), metadata.size()));
    if (!md) return kmr_common::make_error("invalid update metadata JSON: " + md.error());
    auto vit = md->find("version");
    auto rit = md->find("release_id");
    if (vit == md->end() || rit == md->end() || !vit->is_string() || !rit->is_string()) {
      return kmr_common::make_error("invalid update metadata JSON: version and release_id texts are required");
    }
    const std::string md_version = vit->get<std::string>(), md_release = rit->get<std::string>();
    KMR_TRY_ASSIGN(auto version, parse_release_version(md_release));
    if (version != md_version) return kmr_common::make_error("offline update metadata version and release id mismatch");
    if (!env.services.verify_update_metadata) return kmr_common::make_error("update metadata verification is not available");
    KMR_TRY_ASSIGN(auto artifact, env.services.verify_update_metadata(metadata, signature, md_version, md_release, package_id));
    if (artifact.file_name != image_name) {
      return kmr_common::make_error("local update file name does not match signed metadata");
    }
    KMR_TRY(updater::check_newer_release(md_version));
    // Private folders that earlier runs of this user left behind.
    updater::cleanup_stale_update_temp_dirs();
    out << "Updating from DMG verified by signed metadata: " << a[1] << "\n";
    if (!env.services.verify_update_dmg) return kmr_common::make_error("the verified update is not available");
    KMR_TRY(env.services.verify_update_dmg(a[1], artifact.size, artifact.sha256));
    out << "Verified update process started\n";
    return done();
  }
  return kmr_common::make_error(
      "Usage: --update [update.dmg --metadata veltrano-update.json --signature veltrano-update.json.sig]");
}

kmr_common::Result<CoreMainOutcome> run_assign(CoreMainEnv& env) {
  std::ostream& out = *env.out;
  const auto& a = env.args;
  if (kmr_common::config::is_register_device_disabled()) {
    return refuse(env, "Cannot assign an unregistrable device!");
  }
  if (!admin_ok()) return refuse(env, kAdminRequired);
  auto token = token_arg(a);
  if (!token) return refuse(env, "--token is required!");
  const std::string id = ipc::get_id();
  const std::string uid = kmr_common::config::get_machine_uid_text();
  const std::string uuid = common::base64_encode(std::vector<uint8_t>(uid.begin(), uid.end()), common::Base64Kind::kStandard);
  auto v = [&](std::string_view name) { return get_arg_value(a, name); };
  auto user_name = v("--user_name"), strategy = v("--strategy_name"), ab_name = v("--address_book_name"),
       group = v("--device_group_name"), note = v("--note"), dev_user = v("--device_username"),
       dev_name = v("--device_name");
  if (!user_name && !strategy && !ab_name && !group && !note && !dev_user && !dev_name) {
    return refuse(env, "At least one of the following options is required:\n  --user_name\n  --strategy_name\n"
                       "  --address_book_name\n  --device_group_name\n  --note\n  --device_username\n  --device_name");
  }
  nlohmann::json body = {{"id", id}, {"uuid", uuid}};
  auto put = [&](const char* key, const std::optional<std::string>& val) {
    if (val) body[key] = *val;
  };
  put("user_name", user_name);
  put("strategy_name", strategy);
  put("address_book_name", ab_name);
  if (ab_name) {
    put("address_book_tag", v("--address_book_tag"));
    put("address_book_alias", v("--address_book_alias"));
    put("address_book_password", v("--address_book_password"));
    put("address_book_note", v("--address_book_note"));
  }
  put("device_group_name", group);
  put("note", note);
  put("device_username", dev_user);
  put("device_name", dev_name);
  const std::string url = common::get_api_server(Config::get_option("api-server"),
                                                 Config::get_option("custom-rendezvous-server")) +
                          "/api/devices/cli";
  if (!env.services.post_request_sync) {
    return refuse(env, "HTTP requests are not available");
  }
  auto r = env.services.post_request_sync(url, body.dump(), "Authorization: Bearer " + *token);
  if (!r) return refuse(env, r.error());
  if (r->empty()) out << "Done!\n";
  else out << *r << "\n";
  return done();
}

kmr_common::Result<CoreMainOutcome> run_deploy(CoreMainEnv& env) {
  std::ostream& out = *env.out;
  const auto& a = env.args;
  if (kmr_common::config::is_register_device_disabled()) {
    return refuse(env, "Cannot deploy an unregistrable device!");
  }
  if (kmr_common::config::is_outgoing_only()) return refuse(env, "Cannot deploy Outgoing-only clients.");
  if (!admin_ok()) return refuse(env, kAdminRequired);
  auto token = token_arg(a);
  if (!token) return refuse(env, "--token is required!");
  const std::string id_text = get_arg_value(a, "--id").value_or("");
  std::optional<std::string> id;
  if (!id_text.empty()) id = id_text;
  // A chosen id must never reach a command line or request where it reads as a flag.
  if (id_text.starts_with('-')) {
    *env.err << "Invalid input.\n";
    env.exit(5);
    return done();
  }
  DeployOutcome r = env.services.deploy_device ? env.services.deploy_device(*token, id) : DeployOutcome{};
  switch (r.result) {
    case DeployResult::kDeployed:
      out << "Device deployed.\n";
      return done();
    case DeployResult::kNotEnabled:
      *env.err << "Server does not require deployment.\n";
      env.exit(3);
      return done();
    case DeployResult::kInvalidInput:
      *env.err << "Invalid input.\n";
      env.exit(5);
      return done();
    case DeployResult::kIdTaken:
      *env.err << "Id `" << r.text << "` is already used by another machine on the server.\n";
      env.exit(6);
      return done();
    case DeployResult::kOther:
      *env.err << r.text << "\n";
      env.exit(1);
      return done();
  }
  return done();
}

}  // namespace

bool is_settings_disabled_for_cli() {
  return common::get_builtin_setting("disable-settings") == "Y" &&
         !kmr_common::config::option2bool("allow-command-line-settings-when-settings-disabled",
                                          common::get_builtin_setting("allow-command-line-settings-when-settings-disabled"));
}

std::optional<std::string> get_arg_value(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

kmr_common::Status import_config(const fs::path& path) {
  using namespace kmr_common::config;
  std::string second = path.string();
  common::replace_all(second, ".toml", "2.toml");
  KMR_LOG_INFO(logger, "import config from {} and {}", path.string(), second);
  auto loaded = read_settings_file<Config>(path, [](const toml::table& t) { return Config::read_toml(t); });
  if (!loaded.ok()) {
    log_load_failure(path, loaded.error());
    return kmr_common::make_error("Failed to load config '" + path.string() + "': " + loaded.error().text());
  }
  Config c = std::move(loaded).value();
  if ((c.id.empty() && c.enc_id.empty()) || c.key_pair.secret_key.empty()) {
    KMR_LOG_INFO(logger, "Empty source config, skipped");
    return kmr_common::make_error("Empty source config, skipped: " + path.string());
  }
  const auto src_time = mtime(path);
  const auto cur_time = mtime(Config::file()).value_or(fs::file_time_type::min());
  const auto exe_time = kmr_common::get_exe_time();
  const auto src_sys = src_time ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                      std::chrono::file_clock::to_sys(*src_time))
                                : std::chrono::system_clock::time_point::min();
  if (src_time && *src_time > cur_time && src_sys < exe_time) {
    // The store makes a missing settings folder private itself.
    auto r = store_settings_file(Config::file(), c, [](const Config& x) { return Config::write_toml(x); });
    if (!r.ok()) return kmr_common::make_error("Failed to write config: " + r.error().text());
    KMR_LOG_INFO(logger, "config written");
  }
  Config2 c2 = load_settings_file<Config2>(second, [](const toml::table& t) { return Config2::read_toml(t); });
  const auto src2 = mtime(second);
  if (src2 && *src2 > mtime(Config2::file()).value_or(fs::file_time_type::min())) {
    auto r = store_settings_file(Config2::file(), c2, [](const Config2& x) { return Config2::write_toml(x); });
    if (!r.ok()) return kmr_common::make_error("Failed to write config2: " + r.error().text());
    KMR_LOG_INFO(logger, "config2 written");
  }
  return {};
}

kmr_common::Result<CoreMainOutcome> run_command(Action action, CoreMainEnv& env) {
  const auto& a = env.args;
  std::ostream& out = *env.out;
  // The flag table (flags.cpp) has checked the number of values already.
  auto settings_gate = [&]() -> std::optional<std::string_view> {
    if (is_settings_disabled_for_cli()) return "Settings are disabled!";
    return std::nullopt;
  };
  auto result_line = [&](const kmr_common::Status& r) -> kmr_common::Result<CoreMainOutcome> {
    if (!r.ok()) return refuse(env, r.error());
    out << "Done!\n";
    return done();
  };
  switch (action) {
    case Action::kGetId:
      out << ipc::get_id() << "\n";
      return done();
    case Action::kSetId: {
      if (auto g = settings_gate()) return refuse(env, *g);
      if (kmr_common::config::is_disable_change_id()) return refuse(env, "Changing ID is disabled!");
      if (!admin_ok()) return refuse(env, kAdminRequired);
      const std::string old_id = ipc::get_id();
      std::string r = env.services.change_id_blocking ? env.services.change_id_blocking(a[1], old_id) : std::string();
      if (!r.empty()) return refuse(env, r);
      out << "Done!\n";
      return done();
    }
    case Action::kPassword:
      if (auto g = settings_gate()) return refuse(env, *g);
      if (kmr_common::config::is_disable_change_permanent_password()) {
        return refuse(env, "Changing permanent password is disabled!");
      }
      if (!admin_ok()) return refuse(env, kAdminRequired);
      return result_line(ipc::set_permanent_password(a[1]));
    case Action::kSetUnlockPin:
      if (kmr_common::config::is_disable_unlock_pin()) return refuse(env, "Unlock PIN is disabled!");
      if (!admin_ok()) return refuse(env, kAdminRequired);
      return result_line(ipc::set_unlock_pin(a[1], false));
    case Action::kOption:
      if (auto g = settings_gate()) return refuse(env, *g);
      if (!admin_ok()) return refuse(env, kAdminRequired);
      if (a.size() == 2) {
        auto opts = ipc::get_options();
        auto it = opts.find(a[1]);
        out << (it == opts.end() ? std::string() : it->second) << "\n";
      } else if (auto r = ipc::set_option(a[1], a[2]); !r.ok()) {
        return refuse(env, r.error());
      }
      return done();
    case Action::kConfig: {
      if (!admin_ok()) return refuse(env, kAdminRequired);
      std::string name = a[1];
      if (!name.ends_with(".exe")) name += ".exe";
      auto cs = common::get_custom_server_from_string(name);
      // A text that decodes to nothing must not look like success to a script.
      if (!cs) return kmr_common::make_error("Failed to read the server settings: " + cs.error());
      if (!cs->host.empty() && env.services.set_option_with_side_effects) {
        auto& set = env.services.set_option_with_side_effects;
        set("key", cs->key);
        set("custom-rendezvous-server", cs->host);
        set("api-server", cs->api);
        set("relay-server", cs->relay);
      }
      return done();
    }
    case Action::kImportConfig: {
      fs::path p(a[1]);
      if (!a[1].starts_with('/')) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return kmr_common::make_error("cannot read the current directory for " + a[1]);
        p = cwd / p;
      }
      KMR_TRY(import_config(p));
      return done();
    }
    case Action::kAssign:
      return run_assign(env);
    case Action::kDeploy:
      return run_deploy(env);
    case Action::kRemove: {
      if (a.size() != 2) return CoreMainOutcome{LaunchList{}};
      if (env.services.remove_pause) env.services.remove_pause();
      std::error_code ec;
      fs::remove(a[1], ec);
      return done();
    }
    case Action::kUpdate:
      return run_update(env);
    default:
      return kmr_common::make_error("not a one-shot command");
  }
}

}  // namespace marivolte::core_main
