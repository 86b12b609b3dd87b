/*
 * Runs a modal folder tree and applies the folder chosen there to one profile folder field. The
 * tree is built lazily: OnInitDialog lists the top level through a pattern, plus one level below
 * it. Each expansion then lists the grandchildren, so every shown item already knows whether it
 * has subfolders. ExpandToPath opens the tree down to the folder served now, and Went rechecks an
 * item against the disk before it is expanded or returned. ChangeFolder refuses a result that
 * touches program data, lies outside the device fence, or would put a log-in-only folder inside
 * public_html, and writes the profile only after every check passes.
 */
#include "app/screens/folder_selector.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/phone/login_inputs.h"
#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/file_manager.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "app/server/folder_rule.h"
#include "platform/fs/phone_fs.h"
#include "platform/fs/special_folders.h"
#include "platform/text/utf.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

// Control id of the tree; every tree call below passes it.
constexpr int kTree = 1034;

// The phone's search patterns: "*" any run, "?" one character.
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // A "*" first tries matching nothing, then consumes one name character and tries again. With
  // "Stor*", "Storage" matches the literal prefix, then "*" eats "age" until the empty pattern
  // meets the empty name. Characters are compared as they are, case included.
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name && Matches(pattern, name + 1));
  if (*name == '\0') return false;
  return (*pattern == '?' || *pattern == *name) && Matches(pattern + 1, name + 1);
}

// A folder name that a phone path can carry: UTF-8 (a profile value), no
// "\" (the phone's separator) and no control characters.
bool PhoneNameable(const std::string& name) {
  if (!platform::text::IsValidUtf8(name)) return false;
  // Bytes are checked one by one after the UTF-8 check, so multibyte characters (bytes of 0x80 and
  // up) pass while control bytes, DEL and "\" do not.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  return true;
}

std::string TrimOneSlashEachEnd(std::string s) {
  // A card root names its folder with "/" ("/Storage Card").
  std::replace(s.begin(), s.end(), '/', '\\');
  if (!s.empty() && s.back() == '\\') s.pop_back();
  if (!s.empty() && s.front() == '\\') s.erase(s.begin());
  return s;
}

bool IsSpecial(const std::array<std::string, 4>& specialFolders, const std::string& path) {
  const std::string p = TrimOneSlashEachEnd(path);
  for (const std::string& special : specialFolders)
    if (!special.empty() && TrimOneSlashEachEnd(special) == p) return true;
  return false;
}

// Whether serving hostFolder would publish the program's data: the folder
// holding the profile (and the installation's identity).
bool HoldsProgramData(PhoneApp& app, const std::string& phoneFolder) {
  const std::string chosen = platform::fs::RealPath(app.Fs().HostPath(phoneFolder));
  // A path that cannot be resolved has nothing to compare, so this check passes it; the fence
  // check in ChangeFolder still applies.
  if (chosen.empty()) return false;
  for (const std::string& d : ProgramDataFolders(app))
    if (platform::fs::IsWithin(chosen, d) || platform::fs::IsWithin(d, chosen)) return true;
  return false;
}

// The folder served only with a log-in (MyStorage, the storage card)
// that changing field as proposed would put inside public_html, where
// port 80 serves it to anyone: its name, or "".
std::string LogInFolderInPublic(PhoneApp& app, const phone::ProfileRecord& p, phone::ProfileField field) {
  std::vector<server::LogInOnlyFolder> logInOnly;
  // Only the log-in folders this field can move are checked: a public_html change checks both, and
  // a MyStorage or card change checks only that folder.
  if (field == phone::kPubi || field == phone::kMySt) logInOnly.push_back({"MyStorage", p[phone::kMySt]});
  if (field == phone::kPubi || field == phone::kCard)
    logInOnly.push_back({"StorageCard", phone::CardFolderFor(p, app.CardState().first)});
  return server::LogInFolderInPublic(app.Fs(), p[phone::kPubi], logInOnly);
}

bool ChangeFolder(PhoneApp& app, phone::ProfileField field, const std::string& excluded, const std::string& pattern) {
  FolderSelector selector(app, app.Profile().Get(field), "\\", excluded, pattern);
  if (selector.DoModal() != kIdOk) return false;
  const std::string result = selector.GetCurrentFolder();
  // No selection, or the same folder chosen again, reports no change, so the caller saves nothing.
  if (result.empty() || result == app.Profile().Get(field)) return false;
  if (HoldsProgramData(app, result) || !DeviceFence(app).Admits(app.Fs().HostPath(result))) {
    BoxRequest box{app.Ui().LoadString(res::IDS_FOLDER_REFUSED), app.Ui().LoadString(res::IDS_CAPTION_ERROR),
                   res::IDS_FOLDER_REFUSED, BoxButtons::kOk, BoxIcon::kStop, 0};
    app.Ui().MessageBox(box);
    return false;
  }
  // The log-in check runs on a copy carrying the proposed value, so the live profile changes only
  // on the Set below.
  phone::ProfileRecord proposed = app.Profile().Copy();
  proposed[field] = result;
  if (const std::string name = LogInFolderInPublic(app, proposed, field); !name.empty()) {
    BoxRequest box{FormatOnce(app.Ui().LoadString(res::IDS_LOGIN_FOLDER_IN_PUBLIC), name),
                   app.Ui().LoadString(res::IDS_CAPTION_ERROR), res::IDS_LOGIN_FOLDER_IN_PUBLIC, BoxButtons::kOk,
                   BoxIcon::kStop, 0};
    app.Ui().MessageBox(box);
    return false;
  }
  app.Profile().Set(field, result);
  return true;
}

}  // namespace

std::vector<std::string> ProgramDataFolders(PhoneApp& app) {
  std::vector<std::string> data;
  // Paths RealPath cannot resolve are left out, so a missing secret file adds nothing.
  auto add = [&](const std::string& host) {
    if (std::string real = platform::fs::RealPath(host); !real.empty()) data.push_back(std::move(real));
  };
  add(app.Fs().HostPath(app.AppFolder()));
  const std::string& secret = app.Config().phone.identitySecret;
  add(secret);
  // The secret's folder is data of its own only where it is not the
  // device's parent: hiding a folder that holds the root would hide
  // every folder of the device and refuse every change.
  if (const size_t slash = secret.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string folder = platform::fs::RealPath(secret.substr(0, slash));
    const std::string root = platform::fs::RealPath(app.Fs().DeviceRoot());
    // When the device root cannot be resolved, the folder is added anyway.
    if (!folder.empty() && (root.empty() || !platform::fs::IsWithin(root, folder))) data.push_back(folder);
  }
  return data;
}

platform::fs::PathFence DeviceFence(PhoneApp& app) {
  platform::fs::PathFence fence(app.Fs().DeviceRoot(), ProgramDataFolders(app));
  fence.SetJudgedHookForTests(app.Parts().whileFenceJudged);
  return fence;
}

// Removes at most one of each, in this order: "\a\" gives "a", "/a/" gives "a", and "\\a" gives
// "\a".
std::string trimPathSeparators(std::string text) {
  if (!text.empty() && text.back() == '\\') text.pop_back();
  if (!text.empty() && text.back() == '/') text.pop_back();
  if (!text.empty() && text.front() == '\\') text.erase(text.begin());
  if (!text.empty() && text.front() == '/') text.erase(text.begin());
  return text;
}

std::string leadingPathComponents(const std::string& path, int n) {
  // A leading "\" is dropped, then n components are skipped. For "\My Documents\MyStorage\", n 0
  // gives "My Documents", n 1 gives "MyStorage", and n 2 gives "", since nothing follows the last
  // "\".
  std::string rest = !path.empty() && path[0] == '\\' ? path.substr(1) : path;
  for (int i = 0; i < n; ++i) {
    const size_t slash = rest.find('\\');
    // A path with fewer separators than n has no such component, so the result is "".
    if (slash == std::string::npos) return {};
    rest = rest.substr(slash + 1);
  }
  return rest.substr(0, rest.find('\\'));
}

FolderSelector::FolderSelector(PhoneApp& app, std::string startPath, std::string root,
                               const std::string& excludedRootFolder, const std::string& pattern)
    : Dialog(app.Ui(), res::IDD_FOLDER_SELECT),
      app_(app),
      startPath_(std::move(startPath)),
      root_(std::move(root)),
      excluded_(trimPathSeparators(excludedRootFolder)),
      pattern_(trimPathSeparators(pattern)) {
  OnEvent(EventKind::kItemExpanding, kTree, [this](const UiEvent& e) {
    // When the item's folder has gone, Went relists and reselects its parent, so the stale item's
    // children are not listed.
    if (!Went(e.value)) OnItemExpanding(e.value);
  });
  OnEvent(EventKind::kKey, kTree, [this](const UiEvent& e) { OnKey(e.value); });
  OnCommand(res::ID_MENU_OK, [this] { OnOK(); });
  OnCommand(res::ID_MENU_CANCEL, [this] { OnCancel(); });
}

std::string FolderSelector::ItemPath(int item) const {
  Window* w = Wnd();
  std::vector<std::string> names;
  // Follows parent links up to the top, collecting names deepest first. An item "MyStorage" under
  // "My Documents" gives "\My Documents\MyStorage\". An unknown item gives "\".
  for (const TreeItem* t = w ? w->FindTreeItem(kTree, item) : nullptr; t; t = t->parent ? w->FindTreeItem(kTree, t->parent) : nullptr)
    names.push_back(t->text);
  std::string path = "\\";
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += *it + "\\";
  return path;
}

void FolderSelector::AddSubfolders(const std::string& path, const std::string& pattern, int parent) {
  Window* w = Wnd();
  if (!w) return;
  const std::string host = app_.Fs().HostPath(path);
  std::vector<platform::fs::DirEntry> entries;
  // An unreadable folder simply gets no children.
  if (!platform::fs::ListDirectory(host, entries)) return;  // no children
  platform::fs::SortForPeople(entries);  // by name, as the file lists
  for (const auto& e : entries) {
    if (!e.isDirectory || e.name == "." || e.name == ".." || !PhoneNameable(e.name)) continue;
    if (!Matches(pattern.c_str(), e.name.c_str())) continue;
    // Real folders only: a link could make a folder outside the device
    // served.
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails S_ISDIR and is left out even when
    // the listing calls it a directory.
    if (::lstat(JoinHost(host, e.name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Special folders are compared by phone path, after the one-slash trimming on both sides.
    if (IsSpecial(app_.Objects().specialFolderPaths, platform::fs::JoinPhonePath(path, e.name))) continue;
    // The program's own data is never offered (it could not be served),
    // nor anything a link above reaches outside the device.
    if (!fence_.Admits(JoinHost(host, e.name))) continue;
    w->AddTreeItem(kTree, parent, e.name);
  }
}

bool FolderSelector::OnInitDialog() {
  // specialFolderPaths is app-wide state written here. Slot 3 holds the excluded folder (the
  // card's, when MyStorage is chosen), so the tree hides it like a system folder.
  auto& special = app_.Objects().specialFolderPaths;
  special[0] = platform::fs::SpecialFolderPath(platform::fs::kSpecialAppData);
  special[1] = platform::fs::SpecialFolderPath(platform::fs::kSpecialProgramFiles);
  special[2] = platform::fs::SpecialFolderPath(platform::fs::kSpecialWindows);
  special[3] = excluded_;
  // Set before the first AddSubfolders, since each listing consults it.
  fence_ = DeviceFence(app_);
  Window& w = *Wnd();
  // A pattern that names a folder below the top (a card root deeper
  // than the phone's) selects its top-level folder.
  std::string topPattern = pattern_.empty() ? "*" : pattern_;
  std::replace(topPattern.begin(), topPattern.end(), '/', '\\');
  // Only the first component filters the top level: "Storage Card/Sub" gives "Storage Card", and
  // an empty pattern lists everything. topPattern_ keeps it so Went can relist the top level the
  // same way.
  topPattern = topPattern.substr(0, topPattern.find('\\'));
  topPattern_ = topPattern;
  AddSubfolders(root_, topPattern, 0);
  const std::vector<int> top = w.TreeChildren(kTree, 0);
  for (int item : top)
    if (!IsSpecial(special, ItemPath(item))) AddSubfolders(ItemPath(item), "*", item);
  const std::string first = leadingPathComponents(startPath_, 0);
  for (int item : top) {
    if (first.empty() || trimPathSeparators(ItemPath(item)) != first) continue;
    // A one-component start path selects its top item directly. A deeper path descends from that
    // item's first child, and an empty one selects nothing.
    if (leadingPathComponents(startPath_, 1).empty()) {
      w.Select(kTree, item);  // the start path is a top-level folder
    } else {
      const std::vector<int> children = w.TreeChildren(kTree, item);
      if (!children.empty()) ExpandToPath(startPath_, 1, children.front());
    }
    break;
  }
  // The image list: the shell's small icon of the root, beside every item.
  w.SetTreeIcon(kTree, SmallIcon::kFolder);
  w.SetMenuBar(res::IDR_OK_CANCEL_MENU);
  return true;
}

bool FolderSelector::ExpandToPath(const std::string& startPath, int n, int child) {
  Window* w = Wnd();
  const TreeItem* first = w ? w->FindTreeItem(kTree, child) : nullptr;
  if (!first) return false;
  // The search runs over the siblings from child onward, for one whose n-th component equals the
  // start path's.
  const std::vector<int> siblings = w->TreeChildren(kTree, first->parent);
  auto from = std::find(siblings.begin(), siblings.end(), child);
  const std::string wanted = leadingPathComponents(startPath, n);
  for (auto it = from; it != siblings.end(); ++it) {
    const int item = *it;
    if (leadingPathComponents(ItemPath(item), n) != wanted) continue;
    // No component follows n, so this item is the start folder itself.
    if (leadingPathComponents(startPath, n + 1).empty()) {
      // Selected, and shown: every folder above it is opened.
      // Opening a folder may rebuild the tree's items, so only their ids
      // are kept across an Expand, never pointers to them.
      std::vector<int> above;
      for (const TreeItem* t = w->FindTreeItem(kTree, item); t && t->parent; t = w->FindTreeItem(kTree, t->parent))
        above.push_back(t->parent);
      for (auto a = above.rbegin(); a != above.rend(); ++a) {
        const TreeItem* t = w->FindTreeItem(kTree, *a);
        if (t && !t->expanded) Expand(*a);
      }
      w->Select(kTree, item);
      return true;
    }
    // The children are relisted fresh before the item opens, so the descent sees the disk as it is
    // now. The search then recurses one level down from the first child; a dead end goes on to the
    // next sibling, and returns false if none fits.
    w->DeleteTreeChildren(kTree, item);
    AddSubfolders(ItemPath(item), "*", item);
    Expand(item);
    const std::vector<int> children = w->TreeChildren(kTree, item);
    if (!children.empty() && ExpandToPath(startPath, n + 1, children.front())) return true;
  }
  return false;
}

void FolderSelector::Expand(int item) {
  // The grandchildren are listed before the control shows the item open, the same order the
  // expanding event gives.
  OnItemExpanding(item);
  if (Window* w = Wnd()) w->SetExpanded(kTree, item, true);
}

void FolderSelector::OnItemExpanding(int item) {
  Window* w = Wnd();
  if (!w) return;
  // Each collapsed child is relisted, keeping the tree one level ahead; children already open keep
  // their subtrees.
  for (int child : w->TreeChildren(kTree, item)) {
    const TreeItem* t = w->FindTreeItem(kTree, child);
    if (!t || t->expanded) continue;
    w->DeleteTreeChildren(kTree, child);
    AddSubfolders(ItemPath(child), "*", child);
  }
}

bool FolderSelector::Went(int item) {
  Window* w = Wnd();
  if (!w || !item) return false;
  std::vector<int> chain;  // item and the items above it, the top one last
  for (const TreeItem* t = w->FindTreeItem(kTree, item); t; t = t->parent ? w->FindTreeItem(kTree, t->parent) : nullptr)
    chain.push_back(t->handle);
  int gone = 0;
  // Checking from the top down reports the highest missing folder: if "\A\" was removed, selecting
  // "\A\B\C\" names A, not C.
  for (auto it = chain.rbegin(); it != chain.rend() && !gone; ++it)
    if (!platform::fs::StatPath(app_.Fs().HostPath(ItemPath(*it))).isDirectory) gone = *it;
  if (!gone) return false;
  const TreeItem* t = w->FindTreeItem(kTree, gone);
  const std::string name = t->text;
  const int parent = t->parent;
  // Offering it would serve a folder that is not there, refused with a
  // false reason.
  MessageBox(FormatOnce(Ui().LoadString(res::IDS_FOLDER_GONE), name), Ui().LoadString(res::IDS_CAPTION_ERROR),
             BoxButtons::kOk, BoxIcon::kStop, res::IDS_FOLDER_GONE);
  w->DeleteTreeChildren(kTree, parent);
  // Parent 0 is the top level, relisted from root_ with topPattern_; any other parent is relisted
  // with "*". Its children then get their own children, and it is selected.
  AddSubfolders(parent ? ItemPath(parent) : root_, parent ? "*" : topPattern_, parent);
  OnItemExpanding(parent);
  w->Select(kTree, parent);
  return true;
}

void FolderSelector::OnKey(int key) {
  Window* w = Wnd();
  const ControlState* tree = w ? w->Find(kTree) : nullptr;
  if (!tree || !tree->selection) return;
  const int item = tree->selection;
  const TreeItem* t = w->FindTreeItem(kTree, item);
  if (!t) return;
  const std::vector<int> children = w->TreeChildren(kTree, item);
  if (key == kKeyLeft) {
    // Left collapses an open item that has children, or else moves to the parent; on a closed top
    // item it does nothing.
    if (!children.empty() && t->expanded)
      w->SetExpanded(kTree, item, false);
    else if (t->parent)
      w->Select(kTree, t->parent);
  } else if (key == kKeyRight && !children.empty()) {
    // Right opens a closed item or steps into the first child of an open one; an item without
    // children ignores it.
    if (t->expanded)
      w->Select(kTree, children.front());
    else
      Expand(item);
  }
}

void FolderSelector::OnOK() {
  Window* w = Wnd();
  const ControlState* tree = w ? w->Find(kTree) : nullptr;
  // If the selected folder has gone, the dialog stays open on the parent Went selected, instead of
  // returning a path that is not there.
  if (tree && tree->selection && Went(tree->selection)) return;
  // OK with nothing selected still ends with kIdOk, but with an empty result, which ChangeFolder
  // takes as no change.
  if (tree && tree->selection) result_ = ItemPath(tree->selection);
  EndDialog(kIdOk);
}

void FolderSelector::OnSize(int width, int height) {
  // The tree fills the client area above the menu bar, its height clamped at 0.
  if (Window* w = Wnd()) w->SetRect(kTree, Rect{0, 0, width, std::max(0, height - Ui().MenuBarHeight())});
}

bool onMyStorageFolderChange(PhoneApp& app) {
  // The card's folder is passed as the excluded folder, so it cannot be picked as MyStorage.
  return ChangeFolder(app, phone::kMySt, app.CardState().first, "*");
}

bool onPublicFolderChange(PhoneApp& app) { return ChangeFolder(app, phone::kPubi, "", "*"); }

// The card's folder is the only pattern, so the top level lists only folders matching it.
bool onCardFolderChange(PhoneApp& app) { return ChangeFolder(app, phone::kCard, "", app.CardState().first); }

void OpenFileManager(PhoneApp& app, FileManagerFolder folder) {
  const phone::ProfileRecord profile = app.Profile().Copy();
  switch (folder) {
    case FileManagerFolder::kMyStorage: {
      FileManager fm(app, "MyStorage", profile[phone::kMySt], [&app] { return onMyStorageFolderChange(app); });
      fm.DoModal();
      break;
    }
    case FileManagerFolder::kPublicHtml: {
      FileManager fm(app, "public_html", profile[phone::kPubi], [&app] { return onPublicFolderChange(app); });
      fm.DoModal();
      break;
    }
    case FileManagerFolder::kStorageCard: {
      // With no card folder set, the manager opens on the card root, given a trailing "\".
      const std::string folderPath =
          profile[phone::kCard].empty() ? app.CardState().first + "\\" : profile[phone::kCard];
      FileManager fm(app, "StorageCard", folderPath, [&app] { return onCardFolderChange(app); });
      fm.DoModal();
      break;
    }
  }
}

}  // namespace dovemark::screens
