// Fixture directories, binary paths, and what /proc tells about the running service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness.h"

namespace e2e {
namespace fs = std::filesystem;

// Supplies the tests with facts fixed at build time, with fixture programs on disk, and with an
// outside view of a running process. The emulator and sanitizer answers feed patience(), which
// stretches the waits further down. The process queries read /proc afresh on every call and share
// no state, so a count is a sample that the process may outdate at once. The last functions build
// and take apart the JSON reply lines, so that tests can compare whole replies.
std::string serviceBinary() {
  return USERMGMTD_PATH;
}
std::string probeBinary() {
  return E2E_PROBE_PATH;
}
bool underEmulation() {
#ifdef USERMGMT_EMULATED
  return true;
#else
  return false;
#endif
}
bool underSanitizers() {
  return std::string_view(E2E_SANITIZERS) != "";
}
// The factors do not multiply: a 10 s wait becomes 60 s under an emulator, sanitizers or not, and
// 30 s under sanitizers alone.
milliseconds patience(milliseconds wait) {
  if (underEmulation()) return 6 * wait;
  return underSanitizers() ? 3 * wait : wait;
}
bool serviceSlowed() {
  return underSanitizers() || underEmulation();
}

FixtureDir::FixtureDir() {
  chmod(path().c_str(), 0755);  // the service may run as another user
}

// A missing program fails the test but does not stop the loop, so one run names all that are
// missing.
void FixtureDir::linkHost(const std::vector<std::string>& names) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> elements;
  for (std::string dir; std::getline(dirs, dir, ':');) elements.push_back(dir);
  for (const std::string& name : names) {
    bool found = false;
    for (const std::string& dir : elements) {
      // An empty PATH element means the current directory.
      fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
      // Directories pass the X_OK check too when they can be searched, hence the second test.
      if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) {
        // A relative target would be resolved from the fixture directory, not from where the test
        // runs.
        linkTo(name, fs::absolute(candidate).string());
        found = true;
        break;
      }
    }
    if (!found) ADD_FAILURE() << "host program " << name << " not found on PATH";
  }
}

// A name already present is a test failure, not a replacement; the target is not checked.
void FixtureDir::linkTo(std::string_view name, std::string_view target) {
  std::error_code err;
  fs::create_symlink(target, fs::path(path()) / name, err);
  if (err) ADD_FAILURE() << "symlink " << name << " -> " << target << ": " << err.message();
}

void FixtureDir::script(std::string_view name, std::string_view body) {
  fs::path file = fs::path(path()) / name;
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  chmod(file.c_str(), 0755);
}

namespace {

// A whole /proc file; empty when it vanished meanwhile (streams would throw on that read error).
std::string readProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  // Reads until the end, since /proc files do not tell their size beforehand.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

int countOpenFds(pid_t pid) {
  std::error_code err;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", err), end;
       !err && it != end; it.increment(err))
    ++count;
  // Tells an unreadable directory from an empty one; a process that ends during the count gives -1
  // too.
  return err ? -1 : count;
}

int waitForFdCount(pid_t pid, int expected, milliseconds timeout) {
  int count = -1;
  waitUntil(
      patience(timeout), [&] { return (count = countOpenFds(pid)) == expected; }, 20ms);
  return count;
}

// Takes at least 200 ms. Samples of 9, 7 and 7 return 7 after two sleeps; at the deadline the
// newest sample is returned even if it still differs.
int settledFdCount(pid_t pid, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  int last = countOpenFds(pid);
  for (;;) {
    std::this_thread::sleep_for(200ms);
    int now = countOpenFds(pid);
    if (now == last || std::chrono::steady_clock::now() >= deadline) return now;
    last = now;
  }
}

long statusKb(pid_t pid, std::string_view field) {
  std::istringstream status(readProcFile("/proc/" + std::to_string(pid) + "/status"));
  // The colon keeps a field name from matching a longer one that starts alike.
  std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    // strtol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Unlike countOpenFds, an unreadable process gives no -1 but the count reached so far, usually 0.
int threadCount(pid_t pid) {
  std::error_code err;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", err), end;
       !err && it != end; it.increment(err))
    ++count;
  return count;
}

std::vector<std::pair<pid_t, char>> childrenOf(pid_t pid) {
  std::vector<std::pair<pid_t, char>> children;
  std::error_code err;
  for (fs::directory_iterator it("/proc", err), end; !err && it != end; it.increment(err)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readProcFile(it->path() / "stat");
    size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
    // Also skips a process that ended since the listing, whose stat reads as empty.
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." this leaves " S 7 ...", that is, state S and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.emplace_back(std::stoi(name), state);
  }
  return children;
}

bool setFileLimit(pid_t pid, unsigned limit) {
  rlimit lim{limit, limit};
  return prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

// The limit is one above the highest number allowed: with 9 the highest open and 2 spare it is 12,
// leaving 10 and 11. Unused numbers below the highest one remain usable as well, and descriptors
// from 4096 up are not looked at.
int leaveSpareDescriptors(pid_t pid, int spare) {
  int highest = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 4096; ++fd)
    if (access((dir + std::to_string(fd)).c_str(), F_OK) == 0) highest = fd;
  const int limit = highest + 1 + spare;
  return setFileLimit(pid, static_cast<unsigned>(limit)) ? limit : -1;
}

std::string runDirectly(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  // posix_spawnp wants writable strings; the pointers taken next stay good because the copies are
  // not changed afterwards.
  std::vector<std::string> argCopy = argv, envCopy = env;
  for (std::string& a : argCopy) args.push_back(a.data());
  for (std::string& e : envCopy) envp.push_back(e.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "<pipe2 failed>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lack close-on-exec, so they alone of the pipe survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t child = -1;
  int rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Without this the read below would never see the end of the stream, as this process would still
  // hold a write end.
  close(out[1]);
  std::string output;
  if (rc == 0) {
    char buf[65536];
    // Reading comes before waitpid: a program that writes more than the pipe holds would otherwise
    // block and never exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) output.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
  } else {
    output = "<posix_spawnp " + argv[0] + " failed>";
  }
  close(out[0]);
  return output;
}

namespace {

// Encodes code points up to U+FFFF in one to three bytes: U+00E9 becomes C3 A9, and U+20AC becomes
// E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<std::string> replyData(std::string_view reply) {
  // The key includes the opening quote, so "data":null is not found and yields nullopt.
  constexpr std::string_view key = "\"data\":\"";
  size_t at = reply.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = at + key.size(); i < reply.size(); ++i) {
    char c = reply[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A reply that ends within an escape counts as unterminated, like one without a closing quote.
    if (++i >= reply.size()) break;
    switch (reply[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u':
        // `i` stands on the 'u', so the four digits take i + 1 to i + 4.
        if (i + 4 >= reply.size()) return std::nullopt;
        // Surrogate pairs never occur: the writer escapes only code points below U+10000.
        appendUtf8(out, static_cast<unsigned>(
                            std::stoul(std::string(reply.substr(i + 1, 4)), nullptr, 16)));
        i += 4;
        break;
      default:
        // Quotes, backslashes and slashes stand for themselves after the backslash.
        out += reply[i];
    }
  }
  return std::nullopt;
}

// The member order and the final line feed are part of the result, for byte-by-byte comparison. An
// error of a"b appears in it as a\"b.
std::string failureReply(std::string_view error) {
  std::string escaped;
  for (char c : error) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"success\":false,\"data\":null,\"error\":\"" + escaped + "\"}\n";
}

// Adds no escaping: a line feed in the data must be passed as a backslash and an n.
std::string successReply(std::string_view jsonEscapedData) {
  return "{\"success\":true,\"data\":\"" + std::string(jsonEscapedData) + "\"}\n";
}

}  // namespace e2e
