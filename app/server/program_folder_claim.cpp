/*
 * Takes the single-instance lock on a program folder and turns the outcome into the sentence the
 * start prints. The sentence is empty for the first holder; otherwise it says which program holds
 * the folder and what to do instead. For a missing folder, it offers a mkdir command built from
 * the folder, with its trailing slashes removed and quoted as one shell word.
 */
#include "app/server/program_folder_claim.h"

#include "platform/process/shell_word.h"

namespace dovemark::server {

namespace {

// The folder without the "/" a setting may end it with.
std::string Trimmed(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes are removed repeatedly, but a folder of "/" alone keeps its slash.
  return folder;
}

}  // namespace

ProgramFolderClaim ClaimProgramFolder(platform::instance::SingleInstance& instance, const std::string& folder,
                                      bool askToRaise) {
  using platform::instance::Claim;
  // claim starts at kFailed but is always overwritten by Acquire's result; said stays empty only
  // for kFirst.
  ProgramFolderClaim result;
  std::string error;
  platform::instance::ClaimOptions options;
  options.askToRaise = askToRaise;
  // error is filled by Acquire and appears only in the kMissing and kFailed sentences; Holder() is
  // read only in the cases where another program holds the folder.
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
    case Claim::kMissing:
      // Made by the start that makes the device's folders, with the modes
      // a program folder takes; one that makes none makes none here either.
      result.said = "cannot start: the program folder " + error +
                    " (a start with createFolders = 0 makes no folders): set createFolders = 1 to have it made, or "
                    "make it its owner's alone (\"mkdir -m 700 " + platform::process::ShellWord(Trimmed(folder)) +
                    "\")";
      break;
    case Claim::kFailed:
      result.said = "cannot start: the program folder cannot be held: " + error;
      break;
  }
  return result;
}

}  // namespace dovemark::server
