#include "core_main/flags.hpp"

#include <algorithm>

namespace marivolte::core_main {

namespace {

using G = FlagGroup;
using A = Action;

// In the order the usage and the manual page show them.
constexpr Flag kFlags[] = {
    {"--help", G::kHelp, A::kHelp, "", 0, -1, "print this usage and exit"},
    {"-h", G::kHelp, A::kHelp, "", 0, -1, "the same as --help"},
    {"--version", G::kHelp, A::kVersion, "", 0, -1, "print the version and exit"},
    {"--build-date", G::kHelp, A::kBuildDate, "", 0, -1, "print the build date and time (UTC) and exit"},

    {"--server", G::kMode, A::kServer, "[--test-periods]", 0, 1,
     "run the background server of this session (--test-periods: second-long registration and heartbeat periods "
     "and small output buffers, for tests)"},
    {"--tray", G::kInternal, A::kTray, "", 0, 0, "run the tray icon, unless one runs already"},
    {"--cm", G::kInternal, A::kCm, "", 0, 0, "open the connection-manager window"},
    {"--install", G::kMode, A::kInstall, "", 0, 0, "say how to install (no installation page here)"},
    {"--service", G::kInternal, A::kService, "", 0, 0, "run the root service mode"},
    {"--install-service", G::kMode, A::kInstallService, "", 0, 0, "install and start the system units (root)"},
    {"--uninstall-service", G::kMode, A::kUninstallService, "", 0, 0, "stop and remove the system units (root)"},
    {"--whiteboard", G::kInternal, A::kWhiteboard, "", 0, 0, "run the whiteboard overlay of a session"},
    {"--privacy-keeper", G::kInternal, A::kPrivacyKeeper, "", 0, 0,
     "put screens and input back should the server end in privacy mode"},
    {"--input-keeper", G::kInternal, A::kInputKeeper, "", 0, 0,
     "switch the keyboard and mouse on again should the server end with input blocked"},
    {"--check-dadodur-config", G::kInternal, A::kCheckDadodurConfig, "", 0, 0,
     "check the hardware codecs and report to the background server"},
    {"--test-av1", G::kInternal, A::kTestAv1, "", 0, 0,
     "measure whether AV1 encodes fast enough here and print Y or N (the background server's self-test)"},
    {"--check-update", G::kInternal, A::kCheckUpdate, "[<base url>]", 0, 1,
     "ask the download server for a newer release and print its URL (the window's update check)"},
    {"-gtk-sudo", G::kInternal, A::kOtherPlatform, "", 0, -1, "accepted for other platforms; does nothing"},
    {"--terminal-helper", G::kInternal, A::kOtherPlatform, "", 0, -1, "accepted for other platforms; does nothing"},

    {"--get-id", G::kCommand, A::kGetId, "", 0, -1, "print this device's ID"},
    {"--set-id", G::kCommand, A::kSetId, "<id>", 1, 1, "change this device's ID (root, installed copy)"},
    {"--password", G::kCommand, A::kPassword, "<password>", 1, 1,
     "set the permanent password, - to read it from standard input (root, installed copy)", true},
    {"--set-unlock-pin", G::kCommand, A::kSetUnlockPin, "<pin>", 1, 1,
     "set the unlock PIN, empty to clear it, - to read it from standard input (root, installed copy)", true},
    {"--option", G::kCommand, A::kOption, "<key> [<value>]", 1, 2,
     "print an option, or set it; an empty value removes it (root, installed copy)"},
    {"--config", G::kCommand, A::kConfig, "<server-settings>", 1, 1,
     "apply a server-settings text (root, installed copy)"},
    {"--import-config", G::kCommand, A::kImportConfig, "<path>", 1, 1, "import the settings files at <path>"},
    {"--assign", G::kCommand, A::kAssign, "--token <token> <options>", 2, -1,
     "assign this device on the API server (root, installed copy)"},
    {"--deploy", G::kCommand, A::kDeploy, "--token <token> [--id <id>]", 2, -1,
     "deploy this device on the API server (root, installed copy)"},
    // With any other number of values the UI starts and reads them itself.
    {"--remove", G::kCommand, A::kRemove, "<path>", 0, -1, "delete a file after a second"},
    {"--update", G::kCommand, A::kUpdate,
     "[<image> --metadata <file> --signature <file>]", 0, 5, "update this installation"},

    {"--connect", G::kConnection, A::kConnect, "<id>", 1, 1, "open a remote desktop to the peer <id>"},
    {"--play", G::kConnection, A::kConnect, "<id>", 1, 1, "the same as --connect"},
    {"--file-transfer", G::kConnection, A::kConnect, "<id>", 1, 1, "open a file transfer with <id>"},
    {"--port-forward", G::kConnection, A::kConnect, "<id>", 1, 1, "open a port forward to <id>"},
    {"--view-camera", G::kConnection, A::kConnect, "<id>", 1, 1, "view the cameras of <id>"},
    {"--terminal", G::kConnection, A::kConnect, "<id>", 1, 1, "open a terminal on <id>"},
    {"--terminal-admin", G::kConnection, A::kConnect, "<id>", 1, 1, "open an administrator's terminal on <id>"},
    {"--rdp", G::kConnection, A::kConnect, "<id>", 1, 1, "open an RDP session through <id>"},
    {"--password", G::kParameter, A::kNone, "<password>", 1, 1,
     "the peer's password, - to read it from standard input", true},
    {"--relay", G::kParameter, A::kNone, "", 0, 0, "connect through the relay server"},
    {"--switch_uuid", G::kParameter, A::kNone, "<uuid>", 1, 1,
     "take over the session of <uuid>, - to read it from standard input", true},
    {"--request-approval", G::kParameter, A::kNone, "", 0, 0, "ask the peer's user to accept"},

    {"--token", G::kCommandOption, A::kNone, "<token>", 1, 1,
     "the API server's token, - to read it from standard input", true},
    {"--address_book_password", G::kCommandOption, A::kNone, "<password>", 1, 1,
     "the address book's shared password (--assign), - to read it from standard input", true},

    {"--no-server", G::kDropped, A::kNone, "", 0, 0, "with the home window: start no background server"},
    {"--noinstall", G::kDropped, A::kNone, "", 0, 0, "ignore every other argument"},
    {"--elevate", G::kDropped, A::kNone, "", 0, 0, "accepted for other platforms; ignored"},
    {"--run-as-system", G::kDropped, A::kNone, "", 0, 0, "accepted for other platforms; ignored"},
    {"--quick_support", G::kDropped, A::kNone, "", 0, 0, "accepted for other platforms; ignored"},
};

// A command's own options are read by that command, never dispatched.
const Flag* find_in(std::string_view name, bool parameter) {
  for (const Flag& f : kFlags) {
    if (f.name == name && f.group != G::kCommandOption && (f.group == G::kParameter) == parameter) return &f;
  }
  return nullptr;
}

bool is_dropped(std::string_view a) {
  const Flag* f = find_in(a, false);
  return f != nullptr && f->group == G::kDropped;
}

std::string needs_value(const Flag& f) {
  return "veltrano: " + std::string(f.name) + " needs a value: " + std::string(f.values);
}

// What an error line may show of an argument the table does not hold: a
// mistyped option or link can carry a secret (--password=S, a link's
// query), so a value after "=", a query and what follows a scheme stay out.
std::string shown(std::string_view a) {
  if (const size_t scheme = a.find("://"); scheme != std::string_view::npos) {
    return std::string(a.substr(0, scheme + 3)) + "...";
  }
  if (const size_t cut = a.find_first_of("=?#"); cut != std::string_view::npos) {
    return std::string(a.substr(0, cut + 1)) + "...";
  }
  return std::string(a);
}

std::string unknown(std::string_view a) {
  return std::string(a.starts_with('-') ? "veltrano: unknown option " : "veltrano: unknown argument ") + shown(a);
}

std::optional<std::string> check_connection(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const Flag* f = find_in(a, true);
    if (f == nullptr) f = find_in(a, false);
    if (f == nullptr) {
      if (a.starts_with('-')) return unknown(a);
      continue;  // a value of another command: the connection wins over it
    }
    const bool takes_value = f->group == G::kConnection || f->group == G::kParameter;
    if (!takes_value || f->min_values == 0) continue;
    if (i + 1 >= args.size()) return needs_value(*f);
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::span<const Flag> flags() { return kFlags; }

const Flag* find_flag(std::string_view name) { return find_in(name, false); }

bool is_secret_flag(std::string_view name) {
  return std::any_of(std::begin(kFlags), std::end(kFlags), [&](const Flag& f) { return f.secret && f.name == name; });
}

std::optional<std::string> check_arguments(const std::vector<std::string>& all, std::string_view uri_prefix) {
  std::vector<std::string> args;
  bool connection = false;
  for (const auto& a : all) {
    if (is_dropped(a)) {
      if (a == "--noinstall") return std::nullopt;  // every other argument is discarded
      continue;
    }
    const Flag* f = find_flag(a);
    if (f != nullptr && f->group == G::kConnection) connection = true;
    args.push_back(a);
  }
  if (connection) return check_connection(args);
  if (args.empty() || is_link(args[0], uri_prefix)) return std::nullopt;
  const Flag* f = find_flag(args[0]);
  if (f == nullptr) return unknown(args[0]);
  const int given = static_cast<int>(args.size()) - 1;
  if (given < f->min_values) return needs_value(*f);
  if (f->action == A::kServer && given == 1 && args[1] != kTestPeriods) {
    return "veltrano: --server takes no value but " + std::string(kTestPeriods);
  }
  if (f->max_values >= 0 && given > f->max_values) {
    if (f->max_values == 0) return "veltrano: " + std::string(f->name) + " takes no value";
    return "veltrano: too many values for " + std::string(f->name) + ": " + std::string(f->values);
  }
  return std::nullopt;
}

std::string usage_hint(std::string_view program) {
  return "Try '" + std::string(program) + " --help' for more information.";
}

namespace {

// The scheme of "<scheme>://...": letters, digits, "+", "-" and ".", a letter first.
size_t scheme_length(std::string_view arg) {
  const size_t end = arg.find("://");
  if (end == std::string_view::npos || end == 0) return 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = arg[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return 0;
  }
  return end;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower_link_scheme(std::string arg) {
  const size_t n = scheme_length(arg);
  for (size_t i = 0; i < n; ++i) arg[i] = lower(arg[i]);
  return arg;
}

bool is_link(std::string_view arg, std::string_view uri_prefix) {
  if (arg.size() < uri_prefix.size()) return false;
  for (size_t i = 0; i < uri_prefix.size(); ++i) {
    if (lower(arg[i]) != lower(uri_prefix[i])) return false;
  }
  return true;
}

namespace {

std::string left(std::string_view name, std::string_view values) {
  std::string s(name);
  if (!values.empty()) s += " " + std::string(values);
  return s;
}

struct Section {
  FlagGroup group;
  const char* title;
};
constexpr Section kSections[] = {
    {G::kHelp, "Information"},
    {G::kMode, "Process modes"},
    {G::kInternal, "Started by the program itself"},
    {G::kCommand, "Commands"},
    {G::kConnection, "Connections"},
    {G::kParameter, "Connection options (after a connection flag)"},
    {G::kCommandOption, "Command options (after --assign or --deploy)"},
    {G::kDropped, "Accepted anywhere"},
};

}  // namespace

std::string usage_text(std::string_view program) {
  const std::string p(program);
  std::string s = "Usage: " + p + "                       open the home window (and its background server)\n"
                  "       " + p + " veltrano://<link>     open a link\n"
                  "       " + p + " -                     open the link read from standard input\n"
                  "       " + p + " <option> [<value>...]\n";
  // Help texts in one column; a longer flag has its help on the next line.
  constexpr size_t kWidth = 30;
  for (const Section& sec : kSections) {
    s += "\n" + std::string(sec.title) + ":\n";
    for (const Flag& f : kFlags) {
      if (f.group != sec.group) continue;
      std::string l = left(f.name, f.values);
      if (l.size() > kWidth) l += "\n  " + std::string(kWidth, ' ');
      else l.resize(kWidth, ' ');
      s += "  " + l + "  " + std::string(f.help) + "\n";
    }
  }
  return s;
}

namespace {

// man(7) text: a leading dot or quote would be read as a request, a
// backslash as an escape, and a minus sign is written \-.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string man_page(std::string_view program, std::string_view version, std::string_view date) {
  const std::string p = roff(program);
  std::string title;
  for (char c : program) title += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  std::string s = ".TH " + roff(title) + " 1 " + std::string(date) + " \"" + p + " " + roff(version) + "\" \"User Commands\"\n";
  s += ".SH NAME\n" + p + " \\- remote desktop\n";
  s += ".SH SYNOPSIS\n.B " + p + "\n.br\n.B " + p + "\n.I veltrano://link\n.br\n.B " + p + "\n.B \\-\n.br\n.B " +
       p + "\n.I option\n[\\fIvalue\\fR ...]\n";
  s += ".SH DESCRIPTION\nWithout arguments " + p +
       " opens its home window and starts the background server of the session; with \\- it opens the link "
       "read from standard input. "
       "With an option it runs one process mode or one command and exits; a connection option opens the "
       "connection in the running home window.\n";
  // The modes the program starts itself are for no person to run: one line
  // after the modes a person runs (\% keeps each name from being hyphenated).
  std::string internal;
  for (const Flag& f : kFlags) {
    if (f.group != G::kInternal) continue;
    internal += (internal.empty() ? "" : ", ") + std::string("\\fB\\%") + roff(f.name) + "\\fR";
  }
  s += ".SH OPTIONS\n";
  for (const Section& sec : kSections) {
    if (sec.group == G::kInternal) {
      s += ".PP\nThe program starts its other modes itself (" + internal + "); they are not run by hand.\n";
      continue;
    }
    s += ".SS \"" + roff(sec.title) + "\"\n";
    for (const Flag& f : kFlags) {
      if (f.group != sec.group) continue;
      // The tag is the one line after .TP: the option and its value together.
      if (f.values.empty()) {
        s += ".TP\n.B " + roff(f.name) + "\n";
      } else {
        s += ".TP\n.BI \"" + roff(f.name) + "\" \" " + roff(f.values) + "\"\n";
      }
      s += roff(f.help) + "\n";
    }
  }
  s += ".SH EXIT STATUS\n0 on success; 1 when a command or mode fails (the reason is on standard error); "
       "2 for an unknown option or a missing value; \\-\\-deploy also ends with 3, 5 or 6.\n";
  s += ".SH ENVIRONMENT\n"
       ".TP\n.B VELTRANO_LOG\nThe log filter, a level (error, warn, info, debug, trace) optionally followed by "
       "target=level pairs, separated by commas; debug for this program's own lines when unset or invalid.\n"
       ".TP\n.B XDG_CONFIG_HOME\nThe folder of the settings (~/.config when unset).\n"
       ".TP\n.B XDG_STATE_HOME\nThe folder of the logs (~/.local/state when unset).\n"
       ".TP\n.BR DISPLAY \", \" WAYLAND_DISPLAY\nThe display the home window opens on.\n";
  s += ".SH FILES\n"
       ".TP\n.I ~/.config/com.dovrent.Veltrano/\nThe settings: Veltrano.toml (the ID, the keys, the password), "
       "Veltrano2.toml (the options) and Veltrano_local.toml (this machine's window state); files 0600 in a "
       "0700 folder.\n"
       ".TP\n.I ~/.local/state/Veltrano/log/\nThe logs, a folder for each role (server, cm, tray, ...), at most "
       "90 files and 256 MiB each.\n"
       ".TP\n.IR /run/user/<uid>/Veltrano/ \", \" /tmp/Veltrano\\-<uid>/\nThe sockets of a user's processes, in "
       "the login runtime folder where the user has one, else in /tmp: ipc, the background server's, and "
       "ipc_url, the home window's link socket, among others.\n"
       ".TP\n.IR /run/veltrano/service/ \", \" /run/veltrano/root/\nThe root daemon's socket, and those of root's "
       "own processes.\n"
       ".TP\n.I <prefix>/share/veltrano/custom.txt\nA deployment's signed custom-client settings, when present.\n";
  s += ".SH SEE ALSO\n.BR veltrano\\-service (8)\n";
  return s;
}

}  // namespace marivolte::core_main
