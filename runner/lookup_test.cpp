/*
 * Builds a small directory tree for each case, enters its "cwd" and checks which file
 * findExecutableAlong picks or which error it gives. A table holds the trees, the PATH strings and
 * the expected results. The last test goes through findExecutable, to check that the PATH comes
 * from the environment.
 */
#include "runner/lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runner/test_support.h"

namespace {

const std::string kNotFound = "exec: \"tool\": executable file not found in $PATH";
const std::string kRelative =
    "exec: \"tool\": cannot run executable found relative to current directory";

enum class Kind { executable, plain, directory };

struct Entry {
  std::string path;  // below the temporary root; the current directory is "cwd"
  Kind kind;
};

// Each case expects either `found` or `err`, and the test compares both, so a find must also carry
// no error text.
struct LookupCase {
  const char* label;
  std::vector<Entry> entries;
  const char* path;   // '@' stands for the temporary root; nullptr: unset
  std::string found;  // below the root, or empty when `err` is expected
  std::string err;
};

// The root is known only at run time: with "/tmp/x" as root, "@/a:@/b" becomes
// "/tmp/x/a:/tmp/x/b".
std::string expand(const std::string& text, const std::string& root) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += root;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(FindExecutableAlong, FollowsThePathRules) {
  // A relative find must end the search: in the case with the empty middle element, c/tool would
  // match as well but is not reached.
  const std::vector<LookupCase> cases = {
      {"first of two executables",
       {{"a/tool", Kind::executable}, {"b/tool", Kind::executable}},
       "@/a:@/b",
       "a/tool",
       ""},
      {"directory and non-executable file are passed over",
       {{"a/tool", Kind::directory}, {"b/tool", Kind::plain}, {"c/tool", Kind::executable}},
       "@/a:@/b:@/c",
       "c/tool",
       ""},
      {"missing directory is passed over",
       {{"c/tool", Kind::executable}},
       "@/none:@/c",
       "c/tool",
       ""},
      {"trailing slash joins once", {{"c/tool", Kind::executable}}, "@/c/", "c/tool", ""},
      {"empty element with nothing there goes on",
       {{"c/tool", Kind::executable}},
       ":@/c",
       "c/tool",
       ""},
      {"empty middle element is the current directory",
       {{"cwd/tool", Kind::executable}, {"c/tool", Kind::executable}},
       "@/none::@/c",
       "",
       kRelative},
      {"leading empty element", {{"cwd/tool", Kind::executable}}, ":@/c", "", kRelative},
      {"trailing empty element", {{"cwd/tool", Kind::executable}}, "@/c:", "", kRelative},
      {"dot", {{"cwd/tool", Kind::executable}}, ".", "", kRelative},
      {"relative directory", {{"cwd/bin/tool", Kind::executable}}, "bin", "", kRelative},
      {"absolute find before a relative one",
       {{"c/tool", Kind::executable}, {"cwd/tool", Kind::executable}},
       "@/c:.",
       "c/tool",
       ""},
      {"nowhere", {{"a/other", Kind::executable}}, "@/a:@/b", "", kNotFound},
      {"only a non-executable file", {{"a/tool", Kind::plain}}, "@/a", "", kNotFound},
      {"empty PATH is no list", {{"cwd/tool", Kind::executable}}, "", "", kNotFound},
      {"unset PATH", {{"cwd/tool", Kind::executable}}, nullptr, "", kNotFound},
  };
  // The working directory belongs to the whole process, so the starting one is kept to go back to
  // after each case.
  std::string startDir = std::filesystem::current_path();
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    root.makeDir("cwd");
    for (const Entry& entry : c.entries) {
      if (entry.kind == Kind::directory) {
        root.makeDir(entry.path);
      } else {
        root.writeFile(entry.path, "#!/bin/sh\n", entry.kind == Kind::executable ? 0755 : 0644);
      }
    }
    ASSERT_EQ(chdir(root.at("cwd").c_str()), 0);
    std::string path = c.path != nullptr ? expand(c.path, root.path()) : "";
    // An unset PATH has to arrive as a null pointer, not as an empty string; the table covers
    // both.
    Result<std::string> got =
        findExecutableAlong("tool", c.path != nullptr ? path.c_str() : nullptr);
    // Goes back before the checks and before `root` ends, so that the next case does not start
    // inside this tree.
    ASSERT_EQ(chdir(startDir.c_str()), 0);
    EXPECT_EQ(got.err.text, c.err);
    EXPECT_EQ(got.value, c.found.empty() ? "" : root.at(c.found));
  }
}

TEST(FindExecutable, UsesThePathOfTheEnvironment) {
  TempDir root;
  root.writeFile("bin/tool", "#!/bin/sh\n", 0755);
  {
    ScopedEnv path("PATH", root.at("bin").c_str());
    EXPECT_EQ(findExecutable("tool").value, root.at("bin/tool"));
  }
  {
    ScopedEnv path("PATH", nullptr);
    // The tool is still on disk and only the variable differs, so this also shows that PATH is
    // read anew at each call.
    EXPECT_EQ(findExecutable("tool").err.text, kNotFound);
  }
}

}  // namespace
