/*
 * Answers that content types have no registry here: false, and empty text.
 */
#include <pagebridge/base/registry_content_type.h>

namespace pb {

bool contentTypesInRegistry() {
  return false;
}

std::string registryContentType(std::string_view) {
  return {};
}

}  // namespace pb
