/*
 * Parses a multipart/form-data body fed in chunks of any size. Feed appends to pending_ and Run
 * advances a state machine through preamble, delimiter line, part headers and part data. It keeps
 * only the tail bytes a split delimiter could need. Only a part whose Content-Disposition carries
 * a filename and the field name File or file is streamed to the sink, bracketed by OnFileBegin and
 * OnFileEnd. Header bytes per part are capped, and once done or failed the reader ignores further
 * input.
 */
#include "app/server/multipart_reader.h"

#include <strings.h>

#include "app/server/server_limits.h"

namespace dovemark::server {

// Every delimiter is searched with its leading CR LF, so data bytes before it are never counted as
// part of a file.
MultipartReader::MultipartReader(const std::string& boundary, MultipartSink& sink)
    : delimiter_("\r\n--" + boundary), sink_(sink) {
  // The first delimiter may open the body without a CR LF before it.
  pending_ = "\r\n";
  // A reader made with a bad boundary is in kError from the start, and Feed returns that without
  // reading.
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) state_ = State::kError;
}

MultipartReader::State MultipartReader::Feed(const char* data, size_t size) {
  if (state_ == State::kDone || state_ == State::kError) return state_;
  pending_.append(data, size);
  Run();
  return state_;
}

namespace {
// The value of a parameter of a header line ("name" in
// `form-data; name="File"`), without quotes; false when absent.
bool ParameterOf(const std::string& line, const char* parameter, std::string& value) {
  // The search starts after the colon, and a match must follow ';', a space or a tab. In
  // `form-data; name="File"; filename="a.txt"` the "name=" inside "filename=" follows 'e' and is
  // skipped. An unquoted value ends at ';', and an unclosed quote takes the rest of the line.
  const std::string key = std::string(parameter) + "=";
  for (size_t at = line.find(':'); at != std::string::npos && (at = line.find(key, at)) != std::string::npos;
       at += key.size()) {
    if (line[at - 1] != ';' && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
    value = line.substr(at + key.size());
    if (!value.empty() && value[0] == '"') {
      const size_t close = value.find('"', 1);
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      value = value.substr(0, value.find(';'));
    }
    return true;
  }
  return false;
}
}  // namespace

std::string MultipartReader::FileNameOf(const std::string& line) {
  size_t colon = line.find(':');
  // The colon must sit at index 19, the length of "Content-Disposition", compared without case.
  if (colon != 19 || ::strncasecmp(line.c_str(), "Content-Disposition", colon) != 0) return {};
  std::string value;
  if (!ParameterOf(line, "filename", value)) return {};
  std::string name;
  for (char c : value)
    if (c != '"') name += c;
  size_t backslash = name.rfind('\\');
  // A client that sends a Windows path keeps only its last part: "C:\docs\a.txt" gives "a.txt".
  if (backslash != std::string::npos) name = name.substr(backslash + 1);
  return name;
}

bool MultipartReader::IsFileField(const std::string& line) {
  std::string name;
  return ParameterOf(line, "name", name) && (name == "File" || name == "file");
}

void MultipartReader::Run() {
  // Keeping one byte less than the delimiter lets a delimiter split across two Feed calls still be
  // found. With boundary "xyz" the delimiter "\r\n--xyz" has 7 bytes, so 6 are kept.
  const size_t keep = delimiter_.size() - 1;
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() > keep) pending_.erase(0, pending_.size() - keep);
          return;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from the start of another part.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;
          pending_.clear();
          return;
        }
        // The rest of the delimiter line counts like a header line, so
        // that the verdict never depends on where the body was cut.
        size_t crlf = pending_.find("\r\n");
        if (crlf == std::string::npos) {
          if (pending_.size() > kMaxPartHeaderBytes) state_ = State::kError;
          return;
        }
        if (crlf + 2 > kMaxPartHeaderBytes) {
          state_ = State::kError;
          return;
        }
        pending_.erase(0, crlf + 2);
        fileName_.clear();
        headerBytes_ = 0;
        state_ = State::kPartHeaders;
        break;
      }
      case State::kPartHeaders: {
        size_t crlf = pending_.find("\r\n");
        if (crlf == std::string::npos) {
          // The limit counts the unfinished line together with the part's complete ones, so an
          // endless line fails before it ends.
          if (headerBytes_ + pending_.size() > kMaxPartHeaderBytes) state_ = State::kError;
          return;
        }
        headerBytes_ += crlf + 2;
        if (headerBytes_ > kMaxPartHeaderBytes) {
          state_ = State::kError;
          return;
        }
        std::string line = pending_.substr(0, crlf);
        pending_.erase(0, crlf + 2);
        if (!line.empty()) {
          std::string name = FileNameOf(line);
          // Lines that are not a Content-Disposition with a filename leave fileName_ untouched.
          if (!name.empty() && IsFileField(line)) fileName_ = name;
          break;
        }
        // The blank line: data follows, whether or not the part had a
        // Content-Type line.
        fileActive_ = !fileName_.empty() && sink_.OnFileBegin(fileName_);
        state_ = State::kPartData;
        break;
      }
      case State::kPartData: {
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() > keep) {
            // All but the last keep bytes are safe to hand on, since no delimiter can start before
            // them.
            size_t ready = pending_.size() - keep;
            if (fileActive_) sink_.OnFileData(pending_.data(), ready);
            pending_.erase(0, ready);
          }
          return;
        }
        if (fileActive_) {
          // An empty file still gets its OnFileEnd.
          if (at > 0) sink_.OnFileData(pending_.data(), at);
          sink_.OnFileEnd();
        }
        fileActive_ = false;
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
      case State::kError:
        return;
    }
  }
}

}  // namespace dovemark::server
