// The command line of the host executable in one table: the dispatch, the
// check of the arguments before anything starts, the usage text and the
// manual page are all read from it. No dependency beyond the standard
// library, so the build's manual-page generator links it alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marivolte::core_main {

// The one value `--server` takes: the short registration and heartbeat
// periods of a server that a test starts.
inline constexpr std::string_view kTestPeriods = "--test-periods";

enum class FlagGroup {
  kMode,        // a process mode a person runs: runs until it ends
  kInternal,    // a process mode the program starts itself (or another platform's)
  kCommand,     // a one-shot command: prints a result and ends
  kConnection,  // opens a connection window (the peer ID follows)
  kParameter,   // a parameter of a connection request
  kCommandOption,  // an option of a command that reads its own values (--assign, --deploy)
  kDropped,     // accepted anywhere and removed before the dispatch
  kHelp,
};

// What a first argument runs; core_main maps each to its body.
enum class Action {
  kNone,  // only a parameter or a dropped flag
  kHelp,
  kVersion,
  kBuildDate,
  kCm,
  kInstall,  // refused: the installation page is not offered here
  kTray,
  kServer,
  kService,
  kInstallService,
  kUninstallService,
  kWhiteboard,
  kPrivacyKeeper,
  kInputKeeper,
  kCheckDadodurConfig,
  kTestAv1,
  kCheckUpdate,
  kOtherPlatform,  // accepted and does nothing here
  kGetId,
  kSetId,
  kPassword,
  kSetUnlockPin,
  kOption,
  kConfig,
  kImportConfig,
  kAssign,
  kDeploy,
  kRemove,
  kUpdate,
  kConnect,
};

struct Flag {
  std::string_view name;
  FlagGroup group;
  Action action;
  std::string_view values;  // the values it takes, as the usage shows them ("" none)
  int min_values;           // how many of the following arguments it needs
  int max_values;           // how many it takes at most; -1: any (the command reads its own)
  std::string_view help;    // one line
  // Its value is a secret: wiped from the command line every local user
  // reads at once, and "-" reads it from standard input instead.
  bool secret = false;
};

std::span<const Flag> flags();
const Flag* find_flag(std::string_view name);
// A flag of any group whose value is a secret.
bool is_secret_flag(std::string_view name);

// "veltrano: unknown option --x", "veltrano: --password needs a value: <password>", ...
// when the arguments (without the program path, dropped flags still in) are
// not a command line of the table; nothing when they are. `uri_prefix` is
// "veltrano://": a link is a first argument of its own, its scheme in any
// case. The line never carries a value given after "=" or a link's query: an
// argument a person mistyped may hold a secret.
std::optional<std::string> check_arguments(const std::vector<std::string>& args, std::string_view uri_prefix);
// The line after that one: "Try 'veltrano --help' for more information."
std::string usage_hint(std::string_view program);

// `arg` with the scheme of a link ("VELTRANO://x" → "veltrano://x") in lower
// case, as schemes compare; any other argument unchanged.
std::string lower_link_scheme(std::string arg);
// `arg` begins with `uri_prefix` ("veltrano://"), the scheme in any case.
bool is_link(std::string_view arg, std::string_view uri_prefix);

// The usage text (for --help on stdout).
std::string usage_text(std::string_view program);
// The manual page, in man(7) markup; `date` is the page's ("YYYY-MM-DD").
std::string man_page(std::string_view program, std::string_view version, std::string_view date);

}  // namespace marivolte::core_main
