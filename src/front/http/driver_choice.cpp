/*
 * Maps the text of PAGEBRIDGE_IO to an IoMode by exact comparison with a fixed name table, which
 * the two-argument overload takes from builtDriverNames() so that every build shares the matching.
 */
#include "front/http/driver_choice.h"

#include "front/http/server.h"
#include "process/log.h"

namespace pb::http {

const DriverNames& linuxDriverNames() {
  // The last two entries must agree: the complaint prints the fallback's name while the caller
  // gets its mode.
  static const DriverNames names{{{"plain", IoMode::Plain}, {"ring", IoMode::Ring}, {"asio", IoMode::Asio}},
                                 "plain, ring or asio",
                                 "ring",
                                 IoMode::Ring};
  return names;
}

const DriverNames& portableDriverNames() {
  static const DriverNames names{{{"asio", IoMode::Asio}}, "asio", "asio", IoMode::Asio};
  return names;
}

IoMode ioModeFromEnvironment(const char* value, const DriverNames& drivers, std::string* complaint) {
  const std::string_view text = value ? value : "";
  if (text.empty()) return drivers.fallback;
  for (const auto& [name, mode] : drivers.names) {
    // Case counts: "Ring" matches nothing, so it draws the complaint and the fallback.
    if (text == name) return mode;
  }
  *complaint = "PAGEBRIDGE_IO: unknown value " + quote(text) + " (" + std::string(drivers.listed) +
               "); using " + std::string(drivers.fallbackName);
  return drivers.fallback;
}

IoMode ioModeFromEnvironment(const char* value, std::string* complaint) {
  return ioModeFromEnvironment(value, builtDriverNames(), complaint);
}

}  // namespace pb::http
