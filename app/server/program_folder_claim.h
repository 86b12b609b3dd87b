// One program per program folder, whichever program starts on it
// (dovemark in either mode, the node server's driver): a second server on
// the folder would move the first one's logs aside and take its tunnel.
#pragma once

#include <string>

#include "platform/instance/single_instance.h"

namespace dovemark::server {

struct ProgramFolderClaim {
  platform::instance::Claim claim = platform::instance::Claim::kFailed;
  std::string said;  // what the start says when the claim is not kFirst
};

// Takes the program folder's lock before anything touches the folder.
// askToRaise: a phone program, which asks a running one to bring its
// window forward.
ProgramFolderClaim ClaimProgramFolder(platform::instance::SingleInstance& instance, const std::string& folder,
                                      bool askToRaise);

}  // namespace dovemark::server
