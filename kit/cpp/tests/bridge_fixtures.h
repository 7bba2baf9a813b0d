// What the Bridge tests share: options for a bridge in a temporary folder, and
// stand-in helpers made of shell scripts.
#pragma once

#include <pagebridge/bridge.h>
#include <sys/stat.h>

#include <string>

#include "support/helper_process.h"

#ifndef PB_BINARY
#define PB_BINARY "pagebridge"
#endif

namespace pb::kit {

// A bridge on `helper` whose shared folder IPC/shared is created by start().
inline BridgeOptions optionsFor(const pb::testing::TempDir& ipc, const pb::testing::TempDir& web,
                                std::string helper) {
  BridgeOptions o;
  o.helperPath = std::move(helper);
  o.webDir = web.path();
  o.ipcDir = ipc / "shared";
  o.version = "kit-test";
  return o;
}

// A stand-in helper from a shell script that finds its shared folder in $ipc
// and records its pid in IPC/../pid before running `body`.
inline std::string fakeHelper(const pb::testing::TempDir& bin, const std::string& body) {
  const std::string path = bin / "fake-helper";
  pb::testing::writeFile(path,
                         "#!/bin/sh\n"
                         "while [ $# -gt 0 ]; do [ \"$1\" = -ipc ] && ipc=$2; shift; done\n"
                         "echo $$ > \"$ipc/../pid\"\n" +
                             body);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace pb::kit
