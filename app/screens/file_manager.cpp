#include "app/screens/file_manager.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/folder_selector.h"
#include "app/screens/image_dialogs.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_text.h"
#include "app/server/text_helpers.h"
#include "platform/contacts/vcard.h"
#include "platform/fs/atomic_file.h"
#include "platform/shell/open_check.h"
#include "platform/shell/shell_opener.h"
#include "platform/text/utf.h"
#include "platform/unique_fd.h"

namespace dovemark::screens {

namespace {
using namespace platform::ui;

constexpr int kCaption = 1065, kList = 1047, kOpenButton = 1048, kPicturesButton = 1050, kChangeButton = 1058;
constexpr int kActionName = 1054, kOpen = 1048, kDelete = 1049, kSend = 1051, kActionCancel = 1052;
constexpr int kRecipient = 1021, kMessage = 1050, kSelect = 1059, kSendButton = 1060, kSentFile = 1061;
constexpr int kContactList = 1001, kTypedAddress = 1002;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A text that may stand in a link and a single name: UTF-8, no "\", "/"
// or control characters.
bool LinkSafe(const std::string& text) {
  if (!platform::text::IsValidUtf8(text)) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  return true;
}

void ErrorBox(Dialog& owner, UiModel& ui, int textId, const std::string& detail) {
  owner.MessageBox(FormatOnce(ui.LoadString(textId), DisplayName(detail)), ui.LoadString(res::IDS_CAPTION_ERROR),
                   BoxButtons::kOk, BoxIcon::kStop, textId);
}

// A name whose file lies outside the device or among the program's data.
void Refused(Dialog& owner, UiModel& ui, const std::string& name) { ErrorBox(owner, ui, res::IDS_PATH_REFUSED, name); }

// A listed name that nothing stands at any more: removed or moved from
// outside since the list was read (a link whose target went counts as
// gone too). The fence refuses such a path as it refuses one outside,
// which would give a false reason.
bool Gone(const std::string& hostPath) { return !platform::fs::StatPath(hostPath).exists; }
void GoneBox(Dialog& owner, UiModel& ui, const std::string& name) { ErrorBox(owner, ui, res::IDS_FILE_GONE, name); }

constexpr const char* kOutsideReason = "it lies outside the phone's folders or among the program's data";
constexpr const char* kGoneReason = "it is no longer there";

enum class ShareCopy { kCopied, kFileRefused, kShareRefused, kExists, kFailed };

// Copies the file to be sent into the Share folder under its share name.
// Both ends go through the fence: the file is reached from the device
// root through real folders and opened without following a link, and so
// is the Share folder the copy goes into. A folder swapped for a link
// since the dialog looked can then neither publish a host file on the
// website nor put the copy outside the device. error says why for
// kFailed.
ShareCopy CopyIntoShare(const platform::fs::PathFence& fence, const std::string& hostFolder, const std::string& name,
                        const std::string& shareFolder, const std::string& shareName, std::string& error) {
  platform::unique_fd source;
  switch (fence.OpenFileIn(hostFolder, name, source, error)) {
    case platform::fs::PathFence::Open::kOpened:
      break;
    case platform::fs::PathFence::Open::kRefused:
      return ShareCopy::kFileRefused;
    case platform::fs::PathFence::Open::kFailed:
      return ShareCopy::kFailed;
  }
  platform::fs::AtomicWriteOptions options;
  options.noReplace = true;
  switch (fence.CopyFileIn(source.get(), JoinHost(hostFolder, name), shareFolder, shareName, options, error)) {
    case platform::fs::PathFence::Write::kWritten:
      return ShareCopy::kCopied;
    case platform::fs::PathFence::Write::kRefused:
      return ShareCopy::kShareRefused;
    case platform::fs::PathFence::Write::kExists:
      return ShareCopy::kExists;
    case platform::fs::PathFence::Write::kFailed:
      break;
  }
  return ShareCopy::kFailed;
}

// The shell's open for a file from a listing: documents only.
bool OpenDocument(Dialog& owner, PhoneApp& app, const std::string& hostPath) {
  std::string why;
  if (!platform::shell::CheckOpenable(hostPath, why)) {
    ErrorBox(owner, app.Ui(), res::IDS_NOT_OPENED, why);
    return false;
  }
  if (!app.ShellOpen(hostPath, why)) {
    ErrorBox(owner, app.Ui(), res::IDS_NOT_OPENED, why);
    return false;
  }
  return true;
}

}  // namespace

std::string ListDateText(time_t t, time_t now) {
  struct tm local {}, today {};
  if (!localtime_r(&t, &local)) return {};
  char text[48];
  if (localtime_r(&now, &today) && today.tm_year == local.tm_year) {
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min);
    return text;
  }
  // The year whole: "26-12-16" reads as a day or as 2016.
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

bool IsPictureName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = Upper(name.substr(dot + 1));
  return ext == "JPG" || ext == "JPEG" || ext == "GIF" || ext == "PNG" || ext == "BMP";
}

bool IsAudioName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  const std::string ext = Lower(name.substr(dot + 1));
  return ext == "mp3" || ext == "wma" || ext == "wav";
}

PlaylistResult WritePlaylist(const std::string& hostFolder, const platform::fs::PathFence& fence, std::string* error) {
  std::vector<platform::fs::DirEntry> entries;
  if (!fence.Admits(hostFolder)) {
    if (error) *error = "the folder lies outside the phone's folders";
    return PlaylistResult::kRefused;
  }
  if (!platform::fs::ListDirectory(hostFolder, entries)) {
    if (error) *error = "the folder cannot be read";
    return PlaylistResult::kFailed;
  }
  platform::fs::SortForPeople(entries);
  std::string text =
      "<Asx Version = \"3.0\" > \r\n<Title >Dovemark PlayList</Title>\r\n<Param Name = \"encoding\" Value = \"UTF-8\" />\r\n";
  bool any = false;
  for (const auto& e : entries) {
    if (e.name.empty() || e.name[0] == '.' || e.isDirectory || !IsAudioName(e.name)) continue;
    if (!fence.Admits(JoinHost(hostFolder, e.name))) continue;
    // The playlist lies in the same folder: the name alone finds the file
    // and says nothing about where the folder is.
    text += "<Entry> \r\n<Ref href = \"" + server::HtmlEscape(e.name) + "\"/>\r\n</Entry>\r\n";
    any = true;
  }
  if (!any) {
    if (error) *error = "no audio files";
    return PlaylistResult::kNoAudio;
  }
  text += "</Asx>\r\n";
  // Through the fence's own walk: a folder swapped for a link since it was
  // judged gets no playlist, and an outside playlist.asx is never
  // replaced. Only the player reads it: the owner's alone.
  platform::fs::AtomicWriteOptions options;
  options.mode = platform::fs::kPrivateFileMode;
  std::string why;
  switch (fence.WriteFileIn(hostFolder, "playlist.asx", text, options, why)) {
    case platform::fs::PathFence::Write::kWritten:
      return PlaylistResult::kWritten;
    case platform::fs::PathFence::Write::kRefused:
      if (error) *error = "the folder lies outside the phone's folders";
      return PlaylistResult::kRefused;
    case platform::fs::PathFence::Write::kExists:
    case platform::fs::PathFence::Write::kFailed:
      break;
  }
  if (error) *error = why;
  return PlaylistResult::kFailed;
}

std::string ShareName(const std::string& name, std::string* error, const std::function<ssize_t(void*, size_t)>& random) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    if (LinkSafe(name) && name != ".." && !name.empty()) return name;
  }
  unsigned char bytes[8] = {};
  size_t got = 0;
  // A source that keeps failing ends the name, never the program: the
  // few tries cover interrupted calls.
  constexpr int kTries = 8;
  int lastError = 0;
  for (int i = 0; i < kTries && got < sizeof bytes; ++i) {
    const ssize_t n = random ? random(bytes + got, sizeof bytes - got) : ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else
      lastError = n < 0 ? errno : 0;
  }
  if (got < sizeof bytes) {
    if (error) *error = "the random source gave no bytes" + (lastError ? ": " + std::string(std::strerror(lastError)) : "");
    return {};
  }
  char hex[17];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  std::string share(hex, 16);
  if (dot != std::string::npos && LinkSafe(name.substr(dot))) share += name.substr(dot);
  return share;
}

FileManager::FileManager(PhoneApp& app, std::string title, const std::string& folder, std::function<bool()> folderChange)
    : Dialog(app.Ui(), res::IDD_FILE_MANAGER),
      app_(app),
      title_(std::move(title)),
      folder_(app.Fs().HostPath(folder), DeviceFence(app)),
      folderChange_(std::move(folderChange)) {
  OnEvent(EventKind::kClick, kList, [this](const UiEvent&) { OnOpenItem(); });
  OnEvent(EventKind::kDoubleClick, kList, [this](const UiEvent&) { OnOpenItem(); });
  OnEvent(EventKind::kKey, kList, [this](const UiEvent& e) {
    if (e.value == kKeyEnter) OnOpenItem();
  });
  OnEvent(EventKind::kColumnClick, kList, [](const UiEvent&) {});
  OnCommand(kOpenButton, [this] { OnOpenItem(); });
  OnCommand(res::ID_FOLDER_UP, [this] { OnUp(); });
  OnCommand(kPicturesButton, [this] { OnPictures(); });
  OnCommand(res::ID_PICTURES, [this] { OnPictures(); });
  OnCommand(kChangeButton, [this] { OnChangeFolderPath(); });
  OnCommand(res::ID_CHANGE_FOLDER_PATH, [this] { OnChangeFolderPath(); });
  OnCommand(res::ID_PLAY_FOLDER, [this] { PlayFolder(); });
  OnCommand(res::ID_FILE_MANAGER_BACK, [this] { EndDialog(kIdOk); });
  OnCommand(res::ID_MENU_OK, [this] { EndDialog(kIdOk); });
  OnCommand(res::ID_MENU_CANCEL, [this] { EndDialog(kIdCancel); });
}

std::string FileManager::CurrentHostFolder() const { return folder_.HostFolder(); }

bool FileManager::OnInitDialog() {
  Window& w = *Wnd();
  w.SetMenuBar(res::IDR_FILE_MANAGER_MENU);
  w.SetColumns(kList, {Ui().LoadString(res::IDS_COLUMN_NAME), Ui().LoadString(res::IDS_COLUMN_SIZE),
                       Ui().LoadString(res::IDS_COLUMN_DATE)});
  FillList();
  UpdateCaption();
  return true;
}

void FileManager::OnSize(int width, int height) {
  if (Window* w = Wnd()) PlaceBandAndList(*w, kCaption, kList, width, height);
}

void FileManager::UpdateCaption() {
  caption_ = folder_.Below().empty() ? title_ : ShownName(folder_.Below().back());
  SetText(kCaption, caption_);
}

void FileManager::FillList(const std::string& keep, int at) {
  const time_t now = std::time(nullptr);
  if (Window* w = Wnd())
    folder_.Refill(
        *w, kList,
        [now](const platform::fs::DirEntry& e) {
          // A folder's size here is its directory block, not what it holds: "-", as the listing page shows folders.
          return std::vector<std::string>{ShownName(e.name),
                                          e.isDirectory ? std::string("-") : server::FormatByteSize(e.size),
                                          ListDateText(e.modified, now)};
        },
        keep, at);
}

bool FileManager::FolderGone() {
  const std::string went = folder_.LeaveGone();
  if (went.empty() && folder_.RootThere()) return false;
  // An empty list alone would read as every file here deleted.
  ErrorBox(*this, Ui(), res::IDS_FOLDER_GONE, went.empty() ? title_ : went);
  FillList();
  UpdateCaption();
  return true;
}

void FileManager::OnOpenItem() {
  const platform::fs::DirEntry* selected = folder_.Selected(Wnd(), kList);
  if (!selected) return;
  const platform::fs::DirEntry entry = *selected;
  const int at = Wnd()->Selection(kList);
  const std::string path = JoinHost(CurrentHostFolder(), entry.name);
  if (!folder_.Admits(path)) {
    // The folder itself went: its files did not.
    if (FolderGone()) return;
    // Removed, or changed into a link, since the listing.
    if (Gone(path))
      GoneBox(*this, Ui(), entry.name);
    else
      Refused(*this, Ui(), entry.name);
    FillList(entry.name, at);
    return;
  }
  if (entry.isDirectory) {
    folder_.Enter(entry.name);
    FillList();
    UpdateCaption();
    return;
  }
  FileManagerAction action(app_);
  action.SetFile(CurrentHostFolder(), entry.name);
  std::string place = title_;
  for (const std::string& name : folder_.Below()) place += "/" + DisplayName(name);
  action.SetPlace(place);
  const int result = action.DoModal();
  if ((result == FileManagerAction::kDeleted || result == FileManagerAction::kGone) && !FolderGone())
    FillList(entry.name, at);
}

void FileManager::OnUp() {
  if (FolderGone() || !folder_.Up()) return;
  FillList();
  UpdateCaption();
}

void FileManager::OnPictures() {
  platform::ui::IFilePicker* picker = app_.Parts().devices.picker;
  if (!picker) return;
  for (;;) {
    const std::optional<std::string> picked = picker->Pick(
        Ui(), PickRequest{CurrentHostFolder(), "Pictures", app_.Fs().DeviceRoot(), ProgramDataFolders(app_)});
    if (!picked || Ui().Closing()) return;
    const std::string name = picked->substr(picked->rfind('/') + 1);
    if (!folder_.Admits(*picked)) {
      Refused(*this, Ui(), name);
      continue;
    }
    if (IsPictureName(name)) {
      PictViewer viewer(app_, *picked);
      viewer.DoModal();
    } else {
      OpenDocument(*this, app_, *picked);
    }
  }
}

void FileManager::PlayFolder() {
  if (FolderGone()) return;
  const std::string folder = CurrentHostFolder();
  const std::string shown = folder_.Below().empty() ? title_ : folder_.Below().back();
  if (!folder_.Admits(folder)) {
    // Changed into a link since the listing: the playlist would go there.
    Refused(*this, Ui(), shown);
    return;
  }
  std::string error;
  switch (WritePlaylist(folder, folder_.Fence(), &error)) {
    case PlaylistResult::kWritten:
      break;
    case PlaylistResult::kNoAudio:
      return;  // no playlist, no player
    case PlaylistResult::kRefused:
      Refused(*this, Ui(), shown);
      return;
    case PlaylistResult::kFailed:
      ErrorBox(*this, Ui(), res::IDS_PLAYER_FAILED, error);
      return;
  }
  const std::vector<std::string>& player = app_.Parts().devices.playerCommand;
  if (player.empty()) {
    ErrorBox(*this, Ui(), res::IDS_PLAYER_FAILED, "no media player is configured");
    return;
  }
  std::vector<std::string> argv = player;
  argv.push_back(JoinHost(folder, "playlist.asx"));
  if (!platform::shell::StartDetached(argv, error)) ErrorBox(*this, Ui(), res::IDS_PLAYER_FAILED, error);
}

void FileManager::OnChangeFolderPath() {
  if (MessageBoxId(res::IDS_FOLDER_CHANGED, res::IDS_CAPTION_INFO, BoxButtons::kOkCancel, BoxIcon::kInformation) != kIdOk)
    return;
  if (!folderChange_ || !folderChange_()) return;
  std::string error;
  if (!app_.SaveProfileFile(app_.Profile().Copy(), error)) {
    // The change would be lost at the restart: the program goes on.
    ErrorBox(*this, Ui(), res::IDS_PROFILE_NOT_SAVED, error);
    return;
  }
  MessageBoxId(res::IDS_CHANGES_SAVED, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
  EndDialog(kIdOk);
  app_.EndProgram(kExitNormal);
}

FileManagerAction::FileManagerAction(PhoneApp& app)
    : Dialog(app.Ui(), res::IDD_FILE_ACTION), app_(app), fence_(DeviceFence(app)) {
  OnCommand(kOpen, [this] { OnOpen(); });
  OnCommand(kDelete, [this] { OnDelete(); });
  OnCommand(kSend, [this] { OnSend(); });
  OnCommand(kActionCancel, [this] { EndDialog(1); });
}

void FileManagerAction::SetFile(const std::string& hostFolder, const std::string& name) {
  folder_ = hostFolder;
  name_ = name;
}

bool FileManagerAction::OnInitDialog() {
  SetText(kActionName, ShownName(name_));
  return true;
}

bool FileManagerAction::Admitted(bool* gone) {
  const std::string path = JoinHost(folder_, name_);
  if (fence_.Admits(path)) return true;
  const bool isGone = Gone(path);
  if (gone) *gone = isGone;
  if (isGone && !platform::fs::StatPath(folder_).isDirectory) {
    // Its folder went: the list says so.
    EndDialog(kGone);
  } else if (isGone) {
    GoneBox(*this, Ui(), name_);
    EndDialog(kGone);
  } else {
    Refused(*this, Ui(), name_);
  }
  return false;
}

void FileManagerAction::ReportDelete(const std::string& refused) const {
  const std::string file = (place_.empty() ? std::string() : place_ + "/") + DisplayName(name_);
  app_.Report(refused.empty() ? "deleted " + file + " in the file manager"
                              : "delete refused: " + file + ": " + refused + " (file manager)");
}

void FileManagerAction::OnOpen() {
  const std::string path = JoinHost(folder_, name_);
  if (!Admitted()) return;
  if (IsPictureName(name_)) {
    PictViewer viewer(app_, path);
    viewer.DoModal();
    return;
  }
  if (OpenDocument(*this, app_, path)) EndDialog(1);
}

void FileManagerAction::OnDelete() {
  bool gone = false;
  if (!Admitted(&gone)) {
    ReportDelete(gone ? kGoneReason : kOutsideReason);
    if (!gone) EndDialog(1);  // a file that has gone ended it already
    return;
  }
  const std::string question = FormatOnce(Ui().LoadString(res::IDS_CONFIRM_DELETE_FILE), DisplayName(name_));
  if (MessageBox(question, Ui().LoadString(res::IDS_CAPTION_CONFIRM), BoxButtons::kOkCancel, BoxIcon::kQuestion,
                 res::IDS_CONFIRM_DELETE_FILE) != kIdOk) {
    EndDialog(1);
    return;
  }
  // The folder is judged again as the file goes, and reached without
  // following a link: it may have been swapped while the question was up.
  const platform::fs::PathFence::Removal removal = fence_.RemoveFileIn(folder_, name_);
  const int error = errno;
  if (removal == platform::fs::PathFence::Removal::kRemoved) {
    ReportDelete("");
    EndDialog(kDeleted);
    return;
  }
  // Gone from outside while the question was up: the list is read again.
  if (Gone(JoinHost(folder_, name_))) {
    ReportDelete(kGoneReason);
    GoneBox(*this, Ui(), name_);
    EndDialog(kGone);
    return;
  }
  if (removal == platform::fs::PathFence::Removal::kRefused) {
    ReportDelete(kOutsideReason);
    Refused(*this, Ui(), name_);
  } else {
    ReportDelete(std::strerror(error));
    ErrorBox(*this, Ui(), res::IDS_DELETE_FAILED, std::string(std::strerror(error)));
  }
  EndDialog(1);
}

void FileManagerAction::OnSend() {
  if (!Admitted()) return;
  FileSendDlg send(app_);
  send.SetFile(folder_, name_);
  if (send.DoModal() == FileSendDlg::kGone) EndDialog(kGone);
}

FileSendDlg::FileSendDlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_FILE_SEND), app_(app) {
  OnCommand(kSendButton, [this] { OnSend(); });
  OnCommand(kSelect, [this] { OnSelectContact(); });
  MapEditCommands(res::ID_EDIT_COPY, res::ID_EDIT_CUT, res::ID_EDIT_PASTE);
  OnCommand(res::ID_BLANK, [] {});
}

void FileSendDlg::SetFile(const std::string& hostFolder, const std::string& name) {
  folder_ = hostFolder;
  name_ = name;
}

bool FileSendDlg::OnInitDialog() {
  const phone::ProfileRecord profile = app_.Profile().Copy();
  if (profile[phone::kPubi].empty()) {
    // No public folder is served: a copy would land outside every served
    // folder and the mailed link would name nothing.
    ErrorBox(*this, Ui(), res::IDS_FOLDER_NOT_SET, phone::kPublishFolderChoices[1]);
    EndDialog(kIdCancel);
    return true;
  }
  std::string why;
  shareName_ = ShareName(name_, &why, app_.Parts().devices.random);
  if (shareName_.empty()) {
    // Without a name there is no link to send.
    ErrorBox(*this, Ui(), res::IDS_NO_SHARE_NAME, why);
    EndDialog(kIdCancel);
    return true;
  }
  encodedShareName_ = server::UrlEncode(shareName_);
  const std::string message = FormatOnce(Ui().LoadString(res::IDS_FILE_RECEIVED), profile[phone::kName]) + "http://" +
                              app_.Config().nodeDomain + "/" + app_.AnsweringNodeName(profile) + "/public_html/Share/" +
                              encodedShareName_;
  SetText(kMessage, message);
  SetText(kSentFile, FormatOnce(Ui().LoadString(res::IDS_SEND_FILE_NAME), ShownName(name_)));
  if (Window* w = Wnd()) w->SetMenuBar(res::IDR_EDIT_MENU);
  return true;
}

void FileSendDlg::OnSelectContact() {
  ContactChooserDlg chooser(app_);
  if (chooser.DoModal() != kIdOk || chooser.Name().empty() || chooser.Email().empty()) return;
  const std::string recipient = GetText(kRecipient);
  Window* w = Wnd();
  const ControlState* edit = w ? w->Find(kRecipient) : nullptr;
  if (!edit) return;
  SetText(kRecipient, UiModel::FitInput(*edit, recipient.empty() ? chooser.Email() : recipient + "," + chooser.Email()));
}

void FileSendDlg::OnSend() {
  const std::string recipient = GetText(kRecipient);
  if (recipient.empty()) return;
  const platform::fs::PathFence fence = DeviceFence(app_);
  if (!shared_ && !fence.Admits(JoinHost(folder_, name_))) {
    if (Gone(JoinHost(folder_, name_))) {
      GoneBox(*this, Ui(), name_);
      EndDialog(kGone);
      return;
    }
    Refused(*this, Ui(), name_);
    return;
  }
  const phone::ProfileRecord profile = app_.Profile().Copy();
  const std::string body = server::UrlEncode(GetText(kMessage));
  // The copy (a large file takes its time) and the mail run beside the
  // window; what they give is shown here afterwards.
  const std::string shareFolder = app_.Fs().HostPath(platform::fs::JoinPhonePath(profile[phone::kPubi], "Share"));
  // A Share folder that leads out of the device would put the copy there.
  if (platform::fs::StatPath(shareFolder).exists && !fence.Admits(shareFolder)) {
    Refused(*this, Ui(), "Share");
    return;
  }
  ShareCopy copied = ShareCopy::kCopied;
  std::string error;
  phone::ApiReply reply;
  const bool copy = !shared_;
  if (!app_.AccountRequest(Wnd(), [&](phone::AccountClient& account) {
        if (copy) {
          copied = CopyIntoShare(fence, folder_, name_, shareFolder, shareName_, error);
          // No copy, no mail: its link would name nothing, and "E-mail sent" would hide that.
          if (copied != ShareCopy::kCopied) return;
        }
        reply = account.sendMail(recipient, profile[phone::kMail], body);
      }))
    return;  // the dialog or the program ended meanwhile
  switch (copied) {
    case ShareCopy::kCopied:
      break;
    case ShareCopy::kFileRefused:
      Refused(*this, Ui(), name_);
      return;
    case ShareCopy::kShareRefused:
      Refused(*this, Ui(), "Share");
      return;
    case ShareCopy::kExists:
      ErrorBox(*this, Ui(), res::IDS_SHARE_FAILED, "Share/" + shareName_ + " exists already");
      return;
    case ShareCopy::kFailed:
      if (Gone(JoinHost(folder_, name_))) {
        // Removed from outside while the copy began.
        GoneBox(*this, Ui(), name_);
        EndDialog(kGone);
        return;
      }
      ErrorBox(*this, Ui(), res::IDS_SHARE_FAILED, error);
      return;
  }
  shared_ = true;
  if (!reply.ok) {
    ErrorBox(*this, Ui(), res::IDS_MAIL_NOT_SENT, reply.error);
    return;
  }
  MessageBoxId(res::IDS_MAIL_SENT, res::IDS_CAPTION_INFO, BoxButtons::kOk, BoxIcon::kInformation);
  EndDialog(kIdOk);
}

ContactChooserDlg::ContactChooserDlg(PhoneApp& app) : Dialog(app.Ui(), res::IDD_CONTACT_CHOOSER), app_(app) {
  OnEvent(EventKind::kDoubleClick, kContactList, [this](const UiEvent&) { OnOK(); });
}

bool ContactChooserDlg::OnInitDialog() {
  Window& w = *Wnd();
  w.SetColumns(kContactList, {"Name", "E-mail"});
  const std::string& book = app_.Parts().devices.contactsFile;
  std::vector<platform::contacts::Contact> contacts;
  std::string error;
  if (!book.empty() && !platform::contacts::LoadVCardFile(book, contacts, error)) app_.Log("contacts: " + error);
  for (const auto& c : contacts) {
    if (c.name.empty() || c.email.empty()) continue;
    contacts_.emplace_back(c.name, c.email);
    w.AddRow(kContactList, ListRow{{c.name, c.email}, 0});
  }
  w.SetMenuBar(res::IDR_OK_CANCEL_MENU);
  OnCommand(res::ID_MENU_OK, [this] { OnOK(); });
  OnCommand(res::ID_MENU_CANCEL, [this] { OnCancel(); });
  return true;
}

void ContactChooserDlg::OnOK() {
  Window* w = Wnd();
  const int at = w ? w->Selection(kContactList) : -1;
  const std::string typed = GetText(kTypedAddress);
  if (!typed.empty()) {
    // A typed address is its own name.
    name_ = typed;
    email_ = typed;
  } else if (at >= 0 && at < static_cast<int>(contacts_.size())) {
    name_ = contacts_[at].first;
    email_ = contacts_[at].second;
  }
  EndDialog(kIdOk);
}

}  // namespace dovemark::screens
