/*
 * Turns the base's privacy verdict on a folder into one warning text.
 */
#include "exchange/folder_exposure.h"

#include <pagebridge/base/folder_privacy.h>

namespace pb {

std::string sharedFolderExposure(const std::string& path) {
  Result<FolderPrivacy> privacy = folderPrivacy(path);
  // The failure test comes first, so value() is read only on success.
  if (!privacy || privacy.value().privateToThisUser) return "";
  return "shared folder " + path + " is open to other users (" + privacy.value().how + ")";
}

}  // namespace pb
