#include "../error_description.h"

#include <locale.h>
#include <string.h>

#include <string>

namespace pb {
namespace {

// The POSIX locale: the descriptions untranslated, whatever the process's locale.
locale_t posixLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "POSIX", static_cast<locale_t>(0));
  return locale;
}

std::string describe(int err, locale_t locale) {
  const char* text = ::strerror_l(err, locale);
  return text ? text : "";
}

}  // namespace

std::string errorDescription(int err) {
  const locale_t locale = posixLocale();
  if (locale == static_cast<locale_t>(0)) return "";
  std::string text = describe(err, locale);
  // An unknown number reads "Unknown error N" (glibc) or "Unknown error: N"
  // (BSD, macOS): the system's own words for -1, which no system uses, tell it.
  const std::string unknown = describe(-1, locale);
  const std::string number = std::to_string(err);
  if (unknown.size() > 2 && unknown.compare(unknown.size() - 2, 2, "-1") == 0) {
    const std::string prefix = unknown.substr(0, unknown.size() - 2);
    if (text == prefix + number) return "";
  }
  return text;
}

}  // namespace pb
