#include <sys/random.h>

#include <cstdio>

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

// A hidden name of its own for each upload, so that a broken upload never
// touches an existing file of the same name; renamed when complete.
std::string TemporaryName() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness only; the name guards nothing.
    uint64_t t = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bytes));
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::string(".upload-") + hex + ".part";
}

class UploadSink : public MultipartSink {
 public:
  UploadSink(ServerContext& context, HttpRequest& request) : context_(context), request_(request) {}
  ~UploadSink() override { Abandon(); }

  bool OnFileBegin(const std::string& fileName) override {
    if (stored_ || stop_) return false;
    switch (ScopeFormName(context_.fs, context_.state.folders, request_.path, fileName, mapped_, target_)) {
      case FormNameResult::kOk:
        break;
      case FormNameResult::kUnsafeName:
        RefuseName(fileName, kUnsafeNameReason);
        return false;
      case FormNameResult::kNoFolder:
        RefuseName(fileName, "this address is no folder that takes uploads");
        stop_ = true;
        return false;
      case FormNameResult::kRefused:
        RefuseName(fileName, kOutsideFolderReason);
        return false;
    }
    temp_ = target_.substr(0, target_.rfind('/') + 1) + TemporaryName();
    // An upload into the private folder is the owner's alone on this
    // machine too; one into a folder the website publishes stays readable.
    int kind = kFolderPrivate;
    context_.state.folders.KindOf(mapped_.alias, kind);
    if (!file_.CreateNew(temp_, kind == kFolderPublic ? fs::kSharedFileMode : fs::kPrivateFileMode)) {
      temp_.clear();
      RefuseName(fileName, "the file cannot be made in this folder");
      return false;  // the data is received and dropped
    }
    name_ = fileName;
    written_ = 0;
    failed_ = false;
    return true;
  }

  void OnFileData(const char* data, size_t size) override {
    if (failed_ || !file_.IsOpen()) return;
    if (!file_.WriteAll(data, size)) failed_ = true;
    written_ += static_cast<int64_t>(size);
  }

  void OnFileEnd() override {
    bool ok = !failed_ && file_.Close() && fs::RenameFile(temp_, target_);
    if (!ok) {
      Abandon();
      Fail();
      return;
    }
    temp_.clear();
    stored_ = true;
    context_.state.uploads.Set(target_, 100);
    context_.ui.OnUploadDone(mapped_.resolvedPath);
    // The log names the file by its phone path; the console says where it
    // is on this machine, and its size.
    LogRequestLine(context_.log, request_, kLogAccess, "PUT " + mapped_.resolvedPath, UploadStoredLine(target_));
  }

  // A file part that did not reach its delimiter.
  void Broken() {
    if (temp_.empty()) return;
    Abandon();
    Fail();
  }

  bool InFile() const { return !temp_.empty(); }
  bool Stopped() const { return stop_; }
  int64_t Written() const { return written_; }
  // Where the file goes on this machine: the key of its progress.
  const std::string& FilePath() const { return target_; }

 private:
  void Abandon() {
    file_.Close();
    if (!temp_.empty()) fs::RemoveFile(temp_);
    temp_.clear();
  }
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
  void Fail() {
    Refuse(name_, "it could not be written whole");
    context_.state.uploads.Set(target_, 0);
    context_.ui.OnUploadError("FileUpload Error");
    LogRequestLine(context_.log, request_, kLogSystem, "upload failed: " + mapped_.resolvedPath);
  }

  ServerContext& context_;
  HttpRequest& request_;
  MappedPath mapped_;
  std::string target_, temp_, name_;
  fs::File file_;
  int64_t written_ = 0;
  bool failed_ = false;
  bool stored_ = false;
  bool stop_ = false;
};

}  // namespace

FormOutcome UploadForm(ServerContext& context, HttpRequest& request, HttpResponse& response, RequestBody& body,
                       const std::string& contentType) {
  if (!IsAuthorised(request, context.state)) return FormOutcome::kDispatch;
  const int64_t length = body.ContentLength();
  std::string boundary = MultipartBoundary(contentType);
  if (length < 0 || boundary.empty() || boundary.size() > kMaxBoundaryBytes) {
    response.status = 400;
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
    LogRequestLine(context.log, request, kLogSystem, "upload refused: not enough free space");
    return FormOutcome::kNoReply;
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
    response.status = 400;
    return FormOutcome::kReply;
  }
  return FormOutcome::kDispatch;
}

}  // namespace dovemark::server
