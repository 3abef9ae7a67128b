#pragma once
// What the benchmark tools share: flag parsing, the clock, latency percentiles,
// Unix socket addresses, the thread-count rule and the descriptor limit.
// Standalone on purpose (standard library and Linux only), so that a floor
// measures the kernel's cost and nothing of the service's code.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct Flags {
  std::map<std::string, std::string, std::less<>> values;

  std::string text(std::string_view name, std::string_view fallback) const;
  long integer(std::string_view name, long fallback) const;
  double real(std::string_view name, double fallback) const;
  bool has(std::string_view name) const { return values.find(name) != values.end(); }
};

// Accepts "--name=value" and "--name value" for the names in `known`; any other
// argument prints `usage` and exits with status 2.
Flags parseFlags(int argc, char** argv, std::initializer_list<std::string_view> known,
                 std::string_view usage);

// Prints "<tool>: <what>: <system description of errno>" and exits with status 1.
[[noreturn]] void dieWithErrno(std::string_view what);
[[noreturn]] void die(std::string_view what);

uint64_t nowNs();

// The service's rule: one loop per core, at most 8.
int defaultThreadCount();

// Raises the soft descriptor limit to the hard one; returns the new soft limit.
long raiseFdLimit();

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};
UnixAddress unixAddress(std::string_view path);

struct Percentiles {
  double p50Us = 0;
  double p99Us = 0;
};
// Reorders `samplesNs`.
Percentiles percentiles(std::vector<uint64_t>& samplesNs);
