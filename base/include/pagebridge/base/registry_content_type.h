// The machine's own content type for a file extension where the system keeps
// one per extension in a registry (Windows: the "Content Type" value of
// HKEY_CLASSES_ROOT\.ext). Elsewhere the machine's MIME databases are files,
// which the helper reads itself.
#pragma once

#include <string>
#include <string_view>

namespace pb {

// Whether this system keeps content types in a registry (Windows); where it
// does, MIME database files are not looked for.
bool contentTypesInRegistry();

// The registry's content type for `ext` (with its dot, ".svg"), as the
// registry holds it; empty when it holds none, when `ext` is no single
// extension, or where there is no registry.
std::string registryContentType(std::string_view ext);

}  // namespace pb
