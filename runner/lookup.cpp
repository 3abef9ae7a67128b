/*
 * Tries the name in each PATH element in turn, joining the two and testing the result on disk,
 * until one can be executed. That find is returned if absolute and turned into an error if
 * relative; either way the search ends there.
 */
#include "runner/lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

Error lookupError(std::string_view name, std::string_view cause) {
  std::string text = "exec: \"";
  text.append(name).append("\": ").append(cause);
  return Error{std::move(text)};
}

bool isExecutableFile(const std::string& candidate) {
  // Directories usually carry execute bits too, so access alone would accept them.
  struct stat info {};
  return stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
         access(candidate.c_str(), X_OK) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path.append(name);
  return path;
}

}  // namespace

Result<std::string> findExecutableAlong(std::string_view name, const char* path) {
  // An empty PATH is no list at all, not one empty element.
  std::string_view list = path != nullptr ? path : "";
  // Only the whole list is tested for emptiness, so empty elements still count: "/a:" gives "/a"
  // and then "", which joinPath turns into the bare name. For the last element `colon` is npos,
  // and substr stops at the end.
  for (size_t start = 0; !list.empty();) {
    size_t colon = list.find(':', start);
    std::string candidate = joinPath(list.substr(start, colon - start), name);
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        return failure<std::string>(
            lookupError(name, "cannot run executable found relative to current directory"));
      }
      return success(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return failure<std::string>(lookupError(name, "executable file not found in $PATH"));
}

Result<std::string> findExecutable(std::string_view name) {
  return findExecutableAlong(name, std::getenv("PATH"));
}
