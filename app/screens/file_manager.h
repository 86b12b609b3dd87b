// The file manager screens: the folder list (154) on one served folder,
// the per-file choice (159: open, delete, send) and the send dialog (161),
// which shares a copy of the file through public_html/Share and mails its
// link through the relay.
//
// Names come from listings and are strangers' to choose (uploads into
// served folders): each is one raw component, joined to its folder's host
// path with "/", never split and never read as a phone path. The screen
// shows a name that is not UTF-8 with replacement characters; opening,
// deleting, copying and the playlist use the raw bytes.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/screens/folder_browse.h"
#include "platform/ui/dialog.h"

namespace dovemark::screens {

class PhoneApp;

// A file's date as the file list shows it: its last change in local
// time, as file browsers give it: "12-16 11:45" when it is of now's year,
// else "2024-12-16" (the year whole, without the time of day); "" when
// the time has no date. The short form leaves the name its room.
std::string ListDateText(time_t t, time_t now);
// The picture test of "Pictures" and "Open": the text after the last ".",
// in upper case, is JPG, JPEG, GIF, PNG or BMP.
bool IsPictureName(const std::string& name);
// An audio file of the playlist: the text after the first ".", in lower
// case, is exactly mp3, wma or wav.
bool IsAudioName(const std::string& name);
// Writes hostFolder/playlist.asx for the folder's audio files that the
// fence admits, in the order the list shows them (each href the name
// relative to the playlist, XML-escaped): a link out of the device is
// left out, as the list leaves it out. The file is written through the
// fence (PathFence::WriteFileIn), never through a link. Nothing is
// written when there are no such files, the fence refuses the folder
// (also one swapped since it was judged) or the write fails (why: error).
enum class PlaylistResult { kWritten, kNoAudio, kRefused, kFailed };
PlaylistResult WritePlaylist(const std::string& hostFolder, const platform::fs::PathFence& fence,
                             std::string* error = nullptr);
// The name a shared copy gets: 16 random hex digits and the name's
// extension (from its last "."), or the name itself when it has no ".".
// Anything that could not stand in a link (a "\", a control character,
// bytes that are not UTF-8) is left out. The digits come from random (as
// getrandom answers; empty: getrandom); "" with the reason in error when
// it gives no bytes after a few tries.
std::string ShareName(const std::string& name, std::string* error = nullptr,
                      const std::function<ssize_t(void*, size_t)>& random = {});

class FileManager : public platform::ui::Dialog {
 public:
  // title: "MyStorage", "public_html" or "StorageCard"; folder: the phone
  // path opened; folderChange: asks for a new served folder, true when the
  // profile's folder changed.
  FileManager(PhoneApp& app, std::string title, const std::string& folder, std::function<bool()> folderChange);

  std::string CurrentHostFolder() const;
  const std::string& CaptionText() const { return caption_; }

 protected:
  bool OnInitDialog() override;
  void OnSize(int width, int height) override;

 private:
  // keep, at: the raw name and index of the row selected before a list
  // read again in place (see FolderBrowse::Refill); at -1: a new list.
  void FillList(const std::string& keep = {}, int at = -1);
  // When the folder shown went from under the list: says so, and shows
  // the nearest folder above it that is there; true then.
  bool FolderGone();
  void UpdateCaption();
  void OnOpenItem();
  void OnUp();
  void OnPictures();
  void PlayFolder();
  void OnChangeFolderPath();

  PhoneApp& app_;
  std::string title_;
  FolderBrowse folder_;  // from the served folder down to the one listed
  std::string caption_;
  std::function<bool()> folderChange_;
};

class FileManagerAction : public platform::ui::Dialog {
 public:
  explicit FileManagerAction(PhoneApp& app);
  // hostFolder: the file's folder; name: its raw name.
  void SetFile(const std::string& hostFolder, const std::string& name);
  // Where the list shows the file's folder ("MyStorage/Album"), for the
  // console's line on a delete.
  void SetPlace(const std::string& place) { place_ = place; }
  // Results besides 1: the file was deleted, or had gone from outside
  // since the list was read (the list is read again either way).
  static constexpr int kDeleted = -1;
  static constexpr int kGone = -2;

 protected:
  bool OnInitDialog() override;

 private:
  void OnOpen();
  void OnDelete();
  void OnSend();
  // Whether the file may be used; says why not, and ends the dialog
  // (kGone) for a file that is no longer there (gone: set then).
  bool Admitted(bool* gone = nullptr);
  // The console's line on a delete: done, or refused with why.
  void ReportDelete(const std::string& refused) const;

  PhoneApp& app_;
  platform::fs::PathFence fence_;
  std::string folder_, name_, place_;
};

class FileSendDlg : public platform::ui::Dialog {
 public:
  explicit FileSendDlg(PhoneApp& app);
  void SetFile(const std::string& hostFolder, const std::string& name);
  const std::string& SharedName() const { return shareName_; }
  // The result when the file had gone from outside before it was copied.
  static constexpr int kGone = -2;

 protected:
  bool OnInitDialog() override;

 private:
  void OnSelectContact();
  void OnSend();

  PhoneApp& app_;
  std::string folder_, name_, shareName_, encodedShareName_;
  bool shared_ = false;  // the copy is in the Share folder
};

// The contact chooser: a contact of the address book, or a typed address.
class ContactChooserDlg : public platform::ui::Dialog {
 public:
  explicit ContactChooserDlg(PhoneApp& app);
  const std::string& Name() const { return name_; }
  const std::string& Email() const { return email_; }

 protected:
  bool OnInitDialog() override;
  void OnOK() override;

 private:
  PhoneApp& app_;
  std::vector<std::pair<std::string, std::string>> contacts_;
  std::string name_, email_;
};

}  // namespace dovemark::screens
