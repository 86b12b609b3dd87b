// An incremental reader of multipart/form-data bodies (RFC 7578) as a wire
// format: fed the body in pieces of any size, it reports each part of the
// form's file field ("File") with its file name, data and end; other parts
// are read past. A delimiter that straddles two pieces is found: the
// reader keeps the last (delimiter length - 1) bytes until more arrive.
//
// Order of calls: Feed() with each piece as it is received, until it
// returns kDone (the closing delimiter) or kError; sink calls happen
// inside Feed().
#pragma once

#include <cstddef>
#include <string>

namespace dovemark::server {

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part of the file field with a non-empty filename begins. Returning
  // false drops its data.
  virtual bool OnFileBegin(const std::string& fileName) = 0;
  virtual void OnFileData(const char* data, size_t size) = 0;
  // The part's closing delimiter was found: the data is complete.
  virtual void OnFileEnd() = 0;
};

class MultipartReader {
 public:
  enum class State { kPreamble, kAfterDelimiter, kPartHeaders, kPartData, kDone, kError };

  MultipartReader(const std::string& boundary, MultipartSink& sink);

  State Feed(const char* data, size_t size);
  State GetState() const { return state_; }
  // Whether a file part has begun and not yet ended.
  bool InFile() const { return state_ == State::kPartData && fileActive_; }

  // The file name of a Content-Disposition header line: the filename
  // parameter without quotes, only the text after its last backslash
  // (some browsers send the whole client path). Empty when absent.
  static std::string FileNameOf(const std::string& dispositionLine);
  // Whether a Content-Disposition header line names the form's file field:
  // name "File" or "file", as the listing page's form sends it.
  static bool IsFileField(const std::string& dispositionLine);

 private:
  void Run();

  std::string delimiter_;  // CR LF "--" boundary
  MultipartSink& sink_;
  State state_ = State::kPreamble;
  std::string pending_;
  std::string fileName_;
  size_t headerBytes_ = 0;
  bool fileActive_ = false;
};

}  // namespace dovemark::server
