#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/server/basic_auth.h"
#include "app/server/forms.h"
#include "app/server/multipart_reader.h"
#include "app/server/path_mapping.h"
#include "app/server/request_outcome.h"
#include "app/server/request_parser.h"
#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::server {

namespace fs = platform::fs;

namespace {

class UploadSink : public MultipartSink {
 public:
  UploadSink(ServerContext& context, HttpRequest& request) : context_(context), request_(request) {}
  ~UploadSink() override { Abandon(); }

  bool OnFileBegin(const std::string& fileName) override {
    if (stored_ || stop_) return false;
    const FormNameResult where =
        ScopeFormName(context_.fs, context_.state.folders, request_.path, fileName, mapped_, target_);
    if (where == FormNameResult::kNoFolder) {
      RefuseName(fileName, "this address is no folder that takes uploads");
      stop_ = true;
      return false;
    }
    if (where != FormNameResult::kOk) {
      RefuseName(fileName, FormNameReason(where));
      return false;
    }
    // Judged as soon as the part's head names the file, before a byte of
    // it is stored: the temporary file's short name would take the whole
    // body, and the name be refused only when published, as a file that
    // "could not be written whole".
    const size_t slash = target_.rfind('/');
    const std::string folder = target_.substr(0, slash + 1), name = target_.substr(slash + 1);
    if (const size_t longest = fs::LongestName(folder); name.size() > longest) {
      RefuseName(fileName, "the name is too long (" + std::to_string(name.size()) + " bytes, where a name has at most " +
                               std::to_string(longest) + ")");
      return false;
    }
    if (NameIsFolder()) {
      RefuseName(fileName, "a folder has that name");
      return false;
    }
    // An upload into the private folder is the owner's alone on this
    // machine too; one into a folder the website publishes stays readable,
    // whatever the umask.
    int kind = kFolderPrivate;
    context_.state.folders.KindOf(mapped_.alias, kind);
    fs::AtomicWriteOptions options;
    options.mode = kind == kFolderPublic ? fs::kSharedFileMode : fs::kPrivateFileMode;
    options.temporaryTag = "upload";
    // A hidden temporary file of its own for each upload, so that a broken
    // upload never touches an existing file of the same name; published
    // under the name when complete. Both go through the fence: a folder
    // swapped for a link since it was judged takes nothing.
    std::string error;
    switch (context_.fence.BeginFileIn(folder, name, options, file_, error)) {
      case fs::PathFence::Write::kWritten:
        break;
      case fs::PathFence::Write::kRefused:
        RefuseName(fileName, kFolderSwappedReason);
        return false;
      case fs::PathFence::Write::kExists:
      case fs::PathFence::Write::kFailed:
        RefuseName(fileName, fs::StatPath(folder).isDirectory ? "the file cannot be made in this folder"
                                                              : kFolderMissingReason);
        return false;  // the data is received and dropped
    }
    name_ = fileName;
    written_ = 0;
    failure_.clear();
    return true;
  }

  void OnFileData(const char* data, size_t size) override {
    if (!failure_.empty() || !file_.IsOpen()) return;
    if (!file_.Write(std::string_view(data, size))) failure_ = std::strerror(errno);
    written_ += static_cast<int64_t>(size);
  }

  void OnFileEnd() override {
    if (!file_.IsOpen()) return;
    std::string error;
    if (failure_.empty() && file_.Commit(error) != fs::WriteResult::Written) failure_ = PublishFailure(errno);
    if (!failure_.empty()) {
      Abandon();
      Fail(failure_);
      return;
    }
    stored_ = true;
    context_.state.uploads.Set(target_, 100);
    context_.ui.OnUploadDone(mapped_.resolvedPath);
    // The log names the file by its phone path; the console says where it
    // is on this machine, and its size.
    LogRequestLine(context_.log, request_, kLogAccess, "PUT " + mapped_.resolvedPath, UploadStoredLine(target_));
  }

  // A file part that did not reach its delimiter.
  void Broken() {
    if (!file_.IsOpen()) return;
    Abandon();
    Fail("the connection ended before the whole file came");
  }

  bool InFile() const { return file_.IsOpen(); }
  bool Stopped() const { return stop_; }
  int64_t Written() const { return written_; }
  // Where the file goes on this machine: the key of its progress.
  const std::string& FilePath() const { return target_; }

 private:
  void Abandon() { file_.Abandon(); }
  // Refused before anything was stored: the log (and so the console) says
  // it too, whichever rule refused it.
  void RefuseName(const std::string& fileName, const std::string& why) {
    LogRequestLine(context_.log, request_, kLogSystem, "upload refused: " + fileName + ": " + why);
    Refuse(fileName, why);
  }
  // The page that answers the form says why the file is not there.
  void Refuse(const std::string& fileName, const std::string& why) {
    request_.formNotices.push_back("\"" + EscapeControls(fileName) + "\" was not stored: " + why + ".");
  }
  // The name itself, not followed: a link there is replaced as a file is.
  bool NameIsFolder() const {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::symlink_status(target_, error));
  }
  // Why a whole file could not be published under its name, from the
  // rename's errno, in the words of the name's rules where one was broken
  // since the name was judged.
  std::string PublishFailure(int error) const {
    if (error == EISDIR || error == ENOTEMPTY || NameIsFolder()) return "a folder has that name";
    if (error == ENAMETOOLONG) return "the name is too long";
    if (error == ENOENT || error == ENOTDIR) return kFolderMissingReason;
    return std::string("it could not be written whole: ") + std::strerror(error);
  }
  void Fail(const std::string& why) {
    Refuse(name_, why);
    context_.state.uploads.Set(target_, 0);
    context_.ui.OnUploadError("FileUpload Error");
    LogRequestLine(context_.log, request_, kLogSystem, "upload failed: " + mapped_.resolvedPath + ": " + why);
  }

  ServerContext& context_;
  HttpRequest& request_;
  MappedPath mapped_;
  std::string target_, name_;
  fs::PendingFile file_;
  int64_t written_ = 0;
  std::string failure_;  // why the file is not stored, once known
  bool stored_ = false;
  bool stop_ = false;
};

}  // namespace

FormOutcome UploadForm(ServerContext& context, HttpRequest& request, HttpResponse& response, RequestBody& body,
                       const std::string& contentType) {
  if (!IsAuthorised(request, context.state)) return FormOutcome::kDispatch;
  const int64_t length = body.ContentLength();
  std::string boundary = MultipartBoundary(contentType);
  // Each refusal here is decided on the head alone, before a client that
  // waits for "100 Continue" is told to send the body.
  if (length < 0) {
    SetRefusal(response, 411, "an upload without its Content-Length");
    return FormOutcome::kReply;
  }
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) {
    SetRefusal(response, 400, "a multipart form without a boundary of 1 to 70 characters");
    return FormOutcome::kReply;
  }

  // Free space of the volume that receives the file.
  MappedPath folder;
  MapRequestPath(folder, request.path, false);
  std::string folderHost;
  if (ResolveFolderAlias(folder, context.state.folders, false) != 0 ||
      ScopePath(context.fs, folder, true, folderHost) != ScopeResult::kOk)
    return FormOutcome::kDispatch;
  uint64_t freeBytes = 0;
  if (!fs::FreeSpace(folderHost, freeBytes)) freeBytes = 0;
  if (freeBytes < static_cast<uint64_t>(length) + kUploadSpareBytes) {
    // Said with its status before the body is read: the page that answers
    // the form (the folder's listing, sent with the 507) says it too.
    const std::string why = "not enough free space for an upload of " + std::to_string(length) + " bytes (with " +
                            std::to_string(kUploadSpareBytes / 1048576) + " MiB to spare)";
    SetRefusal(response, 507, why);
    request.formNotices.push_back("The upload was not stored: " + why + ".");
    return FormOutcome::kDispatch;
  }

  UploadSink sink(context, request);
  MultipartReader reader(boundary, sink);
  std::string piece = body.Take();
  reader.Feed(piece.data(), piece.size());
  while (!body.Complete() && reader.GetState() != MultipartReader::State::kDone &&
         reader.GetState() != MultipartReader::State::kError && !sink.Stopped()) {
    int n = body.Receive(kReadChunkBytes);
    if (n <= 0) {
      sink.Broken();
      return FormOutcome::kDispatch;
    }
    piece = body.Take();
    reader.Feed(piece.data(), piece.size());
    if (sink.InFile() && length > 0)
      context.state.uploads.Set(sink.FilePath(), static_cast<int>(sink.Written() * 100.0 / length));
  }
  if (sink.InFile()) sink.Broken();
  if (reader.GetState() == MultipartReader::State::kError) {
    SetRefusal(response, 400,
               "a part of the form whose header lines pass " + std::to_string(kMaxPartHeaderBytes) + " bytes");
    return FormOutcome::kReply;
  }
  return FormOutcome::kDispatch;
}

}  // namespace dovemark::server
