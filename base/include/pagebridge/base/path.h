// Lexical path cleaning and joining, for file names in the shared folder and
// for URL paths: double slashes, "." and ".." elements are resolved on the text
// alone, without asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace pb {

// The shortest equivalent of `p`: repeated slashes collapsed, "." removed, ".."
// removed with the element before it ("/.." stays "/"), no trailing slash except
// for "/" itself; an empty result is ".".
std::string cleanPath(std::string_view p);

// Whether `p` is its own clean form (cleanPath(p) == p), told in one pass.
bool isCleanPath(std::string_view p);

// Appends cleanPath(p) to `out`.
void appendCleanPath(std::string& out, std::string_view p);

// Appends the clean form of `p` taken as rooted: cleanPath(p) when it starts
// with a slash, cleanPath("/" + p) otherwise.
void appendCleanRootedPath(std::string& out, std::string_view p);

// `a` and `b` joined by a slash and cleaned; an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b);

// The entry `name` of the folder `dir` as given, not cleaned: `dir` + "/" +
// `name`, with no second slash when `dir` ends in one.
std::string childPath(std::string_view dir, std::string_view name);

}  // namespace pb
