// The folder selector (151) and the three folder-change callbacks of the
// file manager: a tree of the device's real folders (links and the
// phone's special folders left out), opened at the folder served now,
// whose chosen folder becomes the profile's MyStorage, public_html or
// storage card folder. The program's data folders are not listed, and a
// folder that holds one, or lies inside it, is refused: serving it would
// publish the profile. So is a change that would put a folder served only
// with a log-in (MyStorage, the storage card) inside public_html.
//
// The tree always holds one level more than it shows (so every item
// shows whether it has subfolders) and is read again at each expansion.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/fs/phone_fs.h"
#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

// The host paths (canonical) of the program's data: the program folder
// with the profile, and the installation's identity secret (the file, and
// its folder too unless that folder holds the device's root, as
// /var/lib/dovemark does for /var/lib/dovemark/device).
std::vector<std::string> ProgramDataFolders(PhoneApp& app);
// What the screens may list, open, pick, send, copy or delete: the device
// root, less the program's data, links resolved.
platform::fs::PathFence DeviceFence(PhoneApp& app);

// One trailing "\", one trailing "/", one leading "\", one leading "/"
// removed, each only when present.
std::string trimPathSeparators(std::string text);
// The (n+1)-th component of a "\" path ("" when it has none).
std::string leadingPathComponents(const std::string& path, int n);

class FolderSelector : public platform::ui::Dialog {
 public:
  FolderSelector(PhoneApp& app, std::string startPath, std::string root, const std::string& excludedRootFolder,
                 const std::string& pattern);
  // The chosen folder as a phone path ("\My Documents\MyStorage\"), ""
  // until OK with an item selected.
  const std::string& GetCurrentFolder() const { return result_; }
  // The phone path of a tree item.
  std::string ItemPath(int item) const;

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  void OnSize(int width, int height) override;

 private:
  void AddSubfolders(const std::string& path, const std::string& pattern, int parent);
  bool ExpandToPath(const std::string& startPath, int n, int child);
  void OnItemExpanding(int item);
  // When item's folder (or one above it) was moved or removed from
  // outside since the tree listed it: says so, reads the folders of the
  // nearest item above it that is there again and selects that item;
  // true then.
  bool Went(int item);
  void Expand(int item);
  void OnKey(int key);

  PhoneApp& app_;
  std::string startPath_, root_, excluded_, pattern_, result_;
  std::string topPattern_;  // what the top level lists
  platform::fs::PathFence fence_;  // what may be listed
};

// The callbacks: true when the profile's folder changed (the caller saves).
bool onMyStorageFolderChange(PhoneApp& app);
bool onPublicFolderChange(PhoneApp& app);
bool onCardFolderChange(PhoneApp& app);

// The file manager on one of the served folders (the main page's buttons
// and menu).
enum class FileManagerFolder;
void OpenFileManager(PhoneApp& app, FileManagerFolder folder);

}  // namespace dovemark::screens
