/*
 * Keeps flags as text in a map and converts them only when a tool asks, so a malformed number is
 * reported by integer or real and not during parsing. Errors end the process instead of being
 * returned: parseFlags exits with status 2, while die and dieWithErrno exit with 1.
 */
#include "bench/bench_common.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace {

[[noreturn]] void badFlag(std::string_view flag, std::string_view usage) {
  std::cerr << program_invocation_short_name << ": bad flag " << flag << "\nusage: " << usage
            << "\n";
  std::exit(2);
}

}  // namespace

std::string Flags::text(std::string_view name, std::string_view fallback) const {
  auto it = values.find(name);
  return it != values.end() ? it->second : std::string(fallback);
}

long Flags::integer(std::string_view name, long fallback) const {
  auto it = values.find(name);
  if (it == values.end()) return fallback;
  long v = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the end
  // check rejects it; an out-of-range value shows in ec.
  if (ec != std::errc() || end != s.data() + s.size()) die("--" + it->first + " wants an integer");
  return v;
}

double Flags::real(std::string_view name, double fallback) const {
  auto it = values.find(name);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end != '\0') die("--" + it->first + " wants a number");
  return v;
}

Flags parseFlags(int argc, char** argv, std::initializer_list<std::string_view> known,
                 std::string_view usage) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") badFlag(arg, usage);
    arg.remove_prefix(2);
    std::string_view name = arg.substr(0, arg.find('='));
    if (std::find(known.begin(), known.end(), name) == known.end()) badFlag(argv[i], usage);
    std::string value;
    // "--name=" gives an empty value, while a bare "--name" takes the next argument whatever it
    // looks like, even another flag.
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      badFlag(argv[i], usage);
    }
    flags.values[std::string(name)] = std::move(value);
  }
  return flags;
}

void dieWithErrno(std::string_view what) {
  // Saved first, since writing to the stream may change errno.
  int err = errno;
  std::cerr << program_invocation_short_name << ": " << what << ": " << std::strerror(err) << "\n";
  std::exit(1);
}

void die(std::string_view what) {
  std::cerr << program_invocation_short_name << ": " << what << "\n";
  std::exit(1);
}

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int defaultThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the host has; one is assumed
  // if the call fails.
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cores, 1, 8);
}

long raiseFdLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) dieWithErrno("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) dieWithErrno("setrlimit");
  return static_cast<long>(limit.rlim_cur);
}

UnixAddress unixAddress(std::string_view path) {
  UnixAddress a;
  // A path as long as sun_path is refused too, because the terminating null needs the last byte;
  // the zeroed struct supplies it.
  if (path.size() >= sizeof a.addr.sun_path) die("socket path too long");
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

Percentiles percentiles(std::vector<uint64_t>& samplesNs) {
  if (samplesNs.empty()) return {};
  auto at = [&](double q) {
    // Truncates to a lower rank: with 100 samples, 0.99 * 99 = 98.01 picks index 98.
    auto k = static_cast<size_t>(q * static_cast<double>(samplesNs.size() - 1));
    // Only element k has to be in its sorted place, which costs linear time on average where a
    // full sort would cost more.
    std::nth_element(samplesNs.begin(), samplesNs.begin() + static_cast<long>(k), samplesNs.end());
    return static_cast<double>(samplesNs[k]) / 1000.0;
  };
  return {at(0.50), at(0.99)};
}
