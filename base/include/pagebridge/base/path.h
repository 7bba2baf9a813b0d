// Lexical path cleaning and joining, for file names in the shared folder and
// for URL paths: double slashes, "." and ".." elements are resolved on the text
// alone, without asking the file system.
#pragma once

#include <cstddef>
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

// A path of the file system: `a` and `b` joined by a slash and cleaned; an
// empty element is left out. On Windows, joinWindowsPath.
std::string joinPath(std::string_view a, std::string_view b);

// The entry `name` of the folder `dir` as given, not cleaned: `dir` + "/" +
// `name`, with no second slash when `dir` ends in one. On Windows the
// separator added is `\`, and `dir` ending in either is left as it is.
std::string childPath(std::string_view dir, std::string_view name);

// Where the last element of the file-system path `path` begins, less one: the
// position of its last separator ("/"; on Windows "/" or "\\"), npos for none.
size_t lastSeparator(std::string_view path);

// Windows' own path forms: `\` and `/` both separate elements, and a path may
// start with a root: a drive ("C:" for that drive's current folder, "C:\" for
// its top), a UNC share ("\\server\share") or a separator alone. The clean
// form is the root (written "C:", "C:\", "\\server\share\" or "\"), then
// the elements joined by `\`, cleaned as cleanPath does: "." and empty
// elements dropped, ".." removing the element before it, kept at the front
// of a path without a root and dropped at a root; "." when nothing is left.
// A path in the system's literal forms ("\\?\", "\\.\") is taken by the
// system as it stands and is returned unchanged.
std::string cleanWindowsPath(std::string_view p);

// `a` and `b` joined by `\` and cleaned as cleanWindowsPath does; an empty
// element is left out.
std::string joinWindowsPath(std::string_view a, std::string_view b);

// Whether the single name `segment` (one element of a path taken from a URL,
// already decoded) would reach something other than the file of that name on
// Windows: it holds `\` (another folder: "..\..\secret") or `:` (a drive, or
// an alternate data stream: "name::$DATA"), ends in a dot or a space (which
// Windows drops, naming another file), or is a reserved device name (CON,
// PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case, with or without an
// extension; COM and LPT with a superscript 1, 2 or 3, and the console's
// CONIN$ and CONOUT$, as well).
bool windowsNameReachesElsewhere(std::string_view segment);

// windowsNameReachesElsewhere on Windows; false elsewhere, where a name in a
// folder names that entry alone.
bool nameReachesElsewhere(std::string_view segment);

}  // namespace pb
