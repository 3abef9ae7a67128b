// Closed-loop load: C clients, each a thread doing connect / write the request /
// read to end of stream / close, again and again for a bounded time. Prints one
// line: requests per second and the p50/p99 latency of a whole exchange (from
// socket() to close()), in µs. A reply that does not start with --expect, or
// does not end with a line feed, counts as an error. With --uids K (as root)
// client i connects as user id U + i % K (U from --first-uid, 20000 by
// default), so that a per-user bound of the server stays clear.
//
// load_gen --socket PATH [--clients C] [--duration S] [--warmup S] [--body JSON] [--expect PREFIX]
//          [--uids K [--first-uid U]]

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace {

struct Plan {
  UnixAddress address;
  std::string body;
  std::string expect;
  uint64_t measureFromNs = 0;  // exchanges that start before this are warm-up
  uint64_t stopNs = 0;
};

struct Tally {
  std::vector<uint64_t> latenciesNs;
  uint64_t warmups = 0;  // exchanges done during the warm-up
  uint64_t errors = 0;
  uint64_t replyBytes = 0;
  uint64_t endNs = 0;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One whole exchange; returns the reply's size, or -1 on any failure.
long exchange(const Plan& plan, std::string& reply) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bool ok =
      connect(fd, reinterpret_cast<const sockaddr*>(&plan.address.addr), plan.address.size) == 0 &&
      writeAll(fd, plan.body);
  reply.clear();
  long total = 0;
  char buf[16384];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // Only the head and the last byte are checked.
      if (reply.size() <= plan.expect.size()) reply.append(buf, static_cast<size_t>(n));
      reply.back() = buf[n - 1];
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;
    break;
  }
  close(fd);
  if (!ok || reply.empty() || reply.back() != '\n' ||
      reply.compare(0, plan.expect.size(), plan.expect) != 0)
    return -1;
  return total;
}

void runClient(const Plan& plan, Tally& tally, long uid) {
  // Only this thread's effective ids change: the raw calls skip glibc's all-thread broadcast.
  if (uid >= 0 &&
      (syscall(SYS_setresgid, -1, uid, -1) != 0 || syscall(SYS_setresuid, -1, uid, -1) != 0)) {
    dieWithErrno("setresuid");
  }
  std::string reply;
  tally.latenciesNs.reserve(1 << 16);
  for (;;) {
    uint64_t start = nowNs();
    if (start >= plan.stopNs) break;
    long size = exchange(plan, reply);
    uint64_t end = nowNs();
    if (start < plan.measureFromNs) {
      if (size >= 0) ++tally.warmups;
      continue;
    }
    if (size < 0) {
      ++tally.errors;
      usleep(1000);  // a refused connect must not become a busy loop
      continue;
    }
    tally.latenciesNs.push_back(end - start);
    tally.replyBytes += static_cast<uint64_t>(size);
  }
  tally.endNs = nowNs();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags =
      parseFlags(argc, argv,
                 {"socket", "clients", "duration", "warmup", "body", "expect", "uids", "first-uid"},
                 "load_gen --socket PATH [--clients C] [--duration S] [--warmup S] "
                 "[--body JSON] [--expect PREFIX] [--uids K [--first-uid U]]");
  std::string path = flags.text("socket", "");
  if (path.empty()) die("--socket is required");
  long clients = flags.integer("clients", 1);
  double duration = flags.real("duration", 1.0);
  double warmup = flags.real("warmup", 0.0);
  if (clients < 1 || duration <= 0 || warmup < 0) die("bad --clients, --duration or --warmup");
  const long uids = flags.integer("uids", 0);
  const long firstUid = flags.integer("first-uid", 20000);
  raiseFdLimit();

  Plan plan;
  plan.address = unixAddress(path);
  plan.body = flags.text("body", "{\"action\":\"bench_unknown\"}");
  plan.expect = flags.text("expect", "{");
  uint64_t start = nowNs();
  plan.measureFromNs = start + static_cast<uint64_t>(warmup * 1e9);
  plan.stopNs = plan.measureFromNs + static_cast<uint64_t>(duration * 1e9);

  std::vector<Tally> tallies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tallies.size(); ++i) {
    const long uid = uids > 0 ? firstUid + static_cast<long>(i) % uids : -1;
    threads.emplace_back(runClient, std::cref(plan), std::ref(tallies[i]), uid);
  }
  for (auto& t : threads) t.join();

  std::vector<uint64_t> all;
  uint64_t errors = 0, bytes = 0, warmups = 0, end = plan.stopNs;
  for (auto& tally : tallies) {
    all.insert(all.end(), tally.latenciesNs.begin(), tally.latenciesNs.end());
    errors += tally.errors;
    bytes += tally.replyBytes;
    warmups += tally.warmups;
    end = std::max(end, tally.endNs);
  }
  double seconds = static_cast<double>(end - plan.measureFromNs) / 1e9;
  const unsigned long long requests = all.size();
  const unsigned long long allRequests = requests + warmups;
  Percentiles p = percentiles(all);
  // all_requests counts the warm-up too: a server's CPU time over the whole run
  // is divided by it.
  std::printf(
      "rps=%.1f p50_us=%.1f p99_us=%.1f requests=%llu all_requests=%llu errors=%llu "
      "reply_bytes=%llu\n",
      static_cast<double>(requests) / seconds, p.p50Us, p.p99Us, requests, allRequests,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(bytes));
  return requests > 0 && errors == 0 ? 0 : 1;
}
