#include "../error_description.h"

#include <cstring>

namespace pb {

std::string errorDescription(int err) {
  // glibc's table, untranslated whatever the locale, and null for an unknown number.
  const char* text = strerrordesc_np(err);
  return text ? text : "";
}

}  // namespace pb
