/*
 * Walks the argument list once, left to right, and fills an Invocation, with the create_user
 * options gathered apart in a CreateOptions. Options and the command may come in any order, so the
 * rules that tie an option to a command are checked only after the walk. --help and --version end
 * the walk at once, and the first bad argument ends it with an error. The usage and version texts
 * are built here too.
 */
#include "client/arguments.h"

#include <optional>

namespace {

// An option spelled "--name value" or "--name=value" at args[i]: nothing when
// args[i] is another argument, else its value (i moves past it) or the error
// of a missing value.
std::optional<Result<std::string>> takeValue(std::string_view name,
                                             std::span<const char* const> args, size_t& i) {
  std::string_view arg = args[i];
  if (arg == name) {
    // args[++i] below must stay inside the span, so a name in last place is an error.
    if (i + 1 == args.size()) {
      return failure<std::string>(Error{"option " + std::string(name) + " needs a value"});
    }
    // Moving i onto the value lets the caller's ++i step past it, so it is not read again as an
    // option: after "--username --admin" the name is "--admin".
    return success(std::string(args[++i]));
  }
  // The size test keeps arg[name.size()] in range, and the '=' test keeps longer names out:
  // "--socketx" does not match "--socket". "--socket=" matches with an empty value.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    return success(std::string(arg.substr(name.size() + 1)));
  }
  return std::nullopt;
}

// Seconds as a whole number, 0 to a day's worth; a day is more than any
// request takes, and it keeps the count well inside what poll() can wait.
Result<std::chrono::seconds> parseSeconds(const std::string& text) {
  constexpr long kMaxSeconds = 24 * 60 * 60;
  long value = 0;
  bool valid = !text.empty();
  for (char c : text) {
    // The && chain stops the arithmetic at the first bad character or once the limit is passed, so
    // value is at most 864009 and cannot overflow however long the text is. "86401" reaches 8640,
    // then 86401, and fails; "007" gives 7.
    valid = valid && c >= '0' && c <= '9' && (value = value * 10 + (c - '0')) <= kMaxSeconds;
  }
  if (!valid) {
    return failure<std::chrono::seconds>(
        Error{"option --timeout needs whole seconds from 0 to 86400, not '" + text + "'"});
  }
  return success(std::chrono::seconds{value});
}

// Exact names only. Help and version have no entry because parseArguments takes them as options.
std::optional<Verb> verbNamed(std::string_view name) {
  if (name == "get_users") return Verb::getUsers;
  if (name == "get_samba_status") return Verb::getSambaStatus;
  if (name == "create_user") return Verb::createUser;
  return std::nullopt;
}

// The options that only create_user takes, as seen on the command line.
struct CreateOptions {
  // Unset means the option was not given, which differs from "--username=" with an empty name.
  std::optional<std::string> username;
  bool passwordStdin = false;
  std::string_view firstSeen;  // for the message when another command got them

  void saw(std::string_view option) {
    if (firstSeen.empty()) firstSeen = option;
  }
};

// A default Error means all is well; parseArguments tests the result as a condition.
Error checkCreateOptions(const Invocation& inv, const CreateOptions& create) {
  if (inv.verb != Verb::createUser) {
    if (!create.firstSeen.empty()) {
      return Error{"option " + std::string(create.firstSeen) + " is only for create_user"};
    }
    return {};
  }
  if (!create.username) return Error{"create_user needs --username"};
  if (!create.passwordStdin) {
    return Error{"create_user needs --password-stdin (the password is read from standard input)"};
  }
  return {};
}

}  // namespace

Result<Invocation> parseArguments(std::span<const char* const> args) {
  Invocation inv;
  CreateOptions create;
  bool haveVerb = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A fresh Invocation has the verb help, so options read so far are dropped and later arguments
    // are not looked at.
    if (arg == "--help" || arg == "-h") return success(Invocation{});
    if (arg == "--version") {
      Invocation version;
      version.verb = Verb::version;
      return success(std::move(version));
    }
    // takeValue yields nothing when the argument is not the named option, and the chain goes on to
    // the next test.
    if (auto path = takeValue("--socket", args, i)) {
      if (!path->ok()) return failure<Invocation>(path->err);
      // A repeated option overwrites the earlier value: the last --socket wins.
      inv.socketPath = std::move(path->value);
    } else if (auto seconds = takeValue("--timeout", args, i)) {
      if (!seconds->ok()) return failure<Invocation>(seconds->err);
      Result<std::chrono::seconds> timeout = parseSeconds(seconds->value);
      if (!timeout.ok()) return failure<Invocation>(timeout.err);
      inv.timeout = timeout.value;
    } else if (auto name = takeValue("--username", args, i)) {
      if (!name->ok()) return failure<Invocation>(name->err);
      create.username = std::move(name->value);
      create.saw("--username");
    } else if (arg == "--raw") {
      inv.raw = true;
    } else if (arg == "--password-stdin") {
      create.passwordStdin = true;
      create.saw(arg);
    } else if (arg == "--admin") {
      inv.admin = true;
      create.saw(arg);
    } else if (arg.starts_with("-")) {
      // Flags match only as whole words, so "--raw=1" ends here too, as does a lone "-".
      return failure<Invocation>(Error{"unknown option '" + std::string(arg) + "'"});
    } else if (haveVerb) {
      // Tested before the name lookup, so a second command is refused even when it is a known one.
      return failure<Invocation>(Error{"unexpected argument '" + std::string(arg) + "'"});
    } else if (auto verb = verbNamed(arg)) {
      inv.verb = *verb;
      // inv.verb cannot show this itself, as it starts out as Verb::help.
      haveVerb = true;
    } else {
      return failure<Invocation>(Error{"unknown command '" + std::string(arg) + "'"});
    }
  }
  if (!haveVerb) return failure<Invocation>(Error{"no command given"});
  if (Error bad = checkCreateOptions(inv, create)) return failure<Invocation>(bad);
  if (create.username) inv.username = std::move(*create.username);
  return success(std::move(inv));
}

// The view is of a string literal, so it stays valid for the whole run. The default timeout is
// written out here and must follow Invocation::timeout.
std::string_view usageText() {
  return "Usage: usermgmtctl [--socket PATH] [--timeout SECONDS] [--raw] COMMAND [COMMAND "
         "OPTIONS]\n"
         "\n"
         "Sends one request to the usermgmtd service and prints the reply's data.\n"
         "\n"
         "Commands:\n"
         "  get_users          list the host's regular login accounts (getent passwd lines)\n"
         "  get_samba_status   show the Samba server's status (smbstatus -f)\n"
         "  create_user --username NAME --password-stdin [--admin]\n"
         "                     send an account-creation request; the password is the\n"
         "                     first line of standard input, never an argument (at a\n"
         "                     terminal it is asked for, without echo)\n"
         "\n"
         "Options:\n"
         "  --socket PATH      the service's socket (default /var/run/usermgmt.sock)\n"
         "  --timeout SECONDS  give up when no reply came in this time (default 30; 0 waits\n"
         "                     for ever)\n"
         "  --raw              print the reply exactly as received (JSON and line feed)\n"
         "  -h, --help         show this help and exit\n"
         "  --version          show the version and exit\n"
         "\n"
         "Exit status: 0 on success, 1 when the service reports a failure,\n"
         "2 on bad usage (an empty password included), when the service cannot be reached\n"
         "or when no reply came in time, 3 when what answered is not usermgmtd's reply.\n";
}

std::string versionText() {
  return std::string("usermgmtctl ") + USERMGMT_VERSION + "\n";
}
