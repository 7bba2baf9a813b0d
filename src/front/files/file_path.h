// From a request path to a file below the served root, and the small URL-path
// texts the static-file handler writes back (redirect targets, listing hrefs).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pb::files {

// The file-system path for the request path `path` below `root` (empty root:
// the working directory): the path taken as rooted and cleaned lexically, so
// that no ".." reaches above the root, and joined to it. nullopt when the
// cleaned name holds a NUL byte or is not valid UTF-8, or when one of its
// elements would reach elsewhere on this system (pb::nameReachesElsewhere).
std::optional<std::string> fileSystemPath(std::string_view root, std::string_view path);

// The root in the form fileSystemPathInto() takes: cleaned, "." when empty.
std::string cleanRoot(std::string_view root);

// fileSystemPath(root, path) written into `out` (its text replaced, its
// capacity reused), for `cleanedRoot` = cleanRoot(root); false for nullopt.
bool fileSystemPathInto(std::string& out, std::string_view cleanedRoot, std::string_view path);

// The last element of a URL path: trailing slashes ignored, "/" for a path of
// slashes only, "." for an empty path.
std::string_view lastElement(std::string_view path);

// A name as a relative URL path: letters, digits, "-._~" and "$&+,/:;=@" stay,
// every other byte becomes "%XX"; "./" goes in front when the first segment
// holds a colon, so that it cannot read as a scheme.
std::string escapeRelativeUrl(std::string_view name);

// The answer to a failed open or stat of a requested file: 404 for a name that
// does not exist (a name too long for the file system included), 403 without
// permission, 500 otherwise.
struct OpenErrorAnswer {
  int status;
  std::string_view message;
};
OpenErrorAnswer openErrorAnswer(int err);

}  // namespace pb::files
