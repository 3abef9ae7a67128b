/*
 * Runs cgroupMemoryLimitFrom over a table of cgroup membership texts, with the file reader
 * replaced by a lookup in the case's own map, so the real /sys/fs/cgroup is not touched. A path
 * the case does not list reads as empty text.
 */
#include "service/process_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace {

TEST(CgroupMemoryLimitTest, ReadsTheOwnCgroupsLimitOfEitherVersion) {
  // The memory line and the 0:: line name different groups, so the limit is found only by
  // following the memory line's path.
  const std::string hybrid = "12:memory:/system.slice/usermgmtd.service\n0::/system.slice\n";
  const std::string unified = "0::/system.slice/usermgmtd.service\n";
  struct Case {
    const char* name;
    std::string cgroups;
    std::map<std::string, std::string> files;
    std::optional<size_t> limit;
  };
  // The 8589934592 case wants a cap, not a wrap: with a 32-bit size_t it must give 4294967295,
  // whereas its low 32 bits alone are 0.
  const Case cases[] = {
      {"v1",
       hybrid,
       {{"/sys/fs/cgroup/memory/system.slice/usermgmtd.service/memory.limit_in_bytes",
         "314572800\n"}},
       314572800},
      {"v1 without a limit",
       hybrid,
       {{"/sys/fs/cgroup/memory/system.slice/usermgmtd.service/memory.limit_in_bytes",
         "9223372036854771712\n"}},
       std::nullopt},
      {"v2",
       unified,
       {{"/sys/fs/cgroup/system.slice/usermgmtd.service/memory.max", "3221225472\n"}},
       3221225472},
      {"v2 without a limit",
       unified,
       {{"/sys/fs/cgroup/system.slice/usermgmtd.service/memory.max", "max\n"}},
       std::nullopt},
      {"v2 past what 32 bits address",
       unified,
       {{"/sys/fs/cgroup/system.slice/usermgmtd.service/memory.max", "8589934592\n"}},
       static_cast<size_t>(std::min<uint64_t>(8589934592, SIZE_MAX))},
      {"nothing readable", unified, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [&](const std::string& path) {
      auto it = c.files.find(path);
      return it == c.files.end() ? std::string() : it->second;
    };
    EXPECT_EQ(cgroupMemoryLimitFrom(c.cgroups, read), c.limit);
  }
}

}  // namespace
