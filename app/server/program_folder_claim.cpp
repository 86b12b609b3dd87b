#include "app/server/program_folder_claim.h"

namespace dovemark::server {

ProgramFolderClaim ClaimProgramFolder(platform::instance::SingleInstance& instance, const std::string& folder,
                                      bool askToRaise) {
  using platform::instance::Claim;
  ProgramFolderClaim result;
  std::string error;
  platform::instance::ClaimOptions options;
  options.askToRaise = askToRaise;
  result.claim = instance.Acquire(folder, error, options);
  const std::string elsewhere = "stop it first, or give this start a program folder of its own (deviceRoot, or "
                                "programFolder)";
  switch (result.claim) {
    case Claim::kFirst:
      break;
    case Claim::kRaisedOther:
      result.said = "Dovemark runs already on " + folder + ", as " + instance.Holder() +
                    ": its window was brought forward";
      break;
    case Claim::kOtherHasNoWindow:
      result.said = "cannot start: Dovemark runs already on " + folder + ", as " + instance.Holder() +
                    ", without a window to bring forward (one program runs on a program folder); " + elsewhere;
      break;
    case Claim::kHeld:
      result.said = "cannot start: " + instance.Holder() + " runs on the program folder " + folder + " already" +
                    (askToRaise ? " but does not answer" : "") +
                    " (one program runs on a program folder: its logs, its tunnel); " + elsewhere;
      break;
    case Claim::kFailed:
      result.said = "cannot start: the program folder cannot be held: " + error;
      break;
  }
  return result;
}

}  // namespace dovemark::server
