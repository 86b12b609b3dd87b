// Fuzz target: a multipart/form-data body as the upload form reads it,
// fed to the multipart reader whole, in cuts and (for short bodies) byte
// by byte.
//
// Input: byte 0 seeds the cuts; then the boundary, ended by a line feed;
// the rest is the body.
//
// Invariants: one verdict however the body is cut: the same final state
// and the same file parts (names, data, ends) in the same order; every
// file name non-empty, without a backslash or a quote; no file left open
// once the closing delimiter came.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server/multipart_reader.h"
#include "support/fuzz_support.h"

using namespace dovemark::server;

namespace {

// What the reader told its sink, in order; a part named "skip" is refused,
// as the upload refuses a second file.
struct Parts : MultipartSink {
  bool OnFileBegin(const std::string& name) override {
    QX_FUZZ_CHECK(!name.empty());
    QX_FUZZ_CHECK(name.find('\\') == std::string::npos && name.find('"') == std::string::npos);
    events += "[" + name + "]";
    return name != "skip";
  }
  void OnFileData(const char* data, size_t size) override {
    QX_FUZZ_CHECK(size > 0);
    events.append(data, size);
  }
  void OnFileEnd() override { events += "<end>"; }
  std::string events;
};

std::pair<MultipartReader::State, std::string> Feed(const std::string& boundary, std::string_view body,
                                                     const std::vector<size_t>& ends) {
  Parts parts;
  MultipartReader reader(boundary, parts);
  size_t at = 0;
  for (const size_t end : ends) {
    reader.Feed(body.data() + at, end - at);
    at = end;
  }
  if (reader.GetState() == MultipartReader::State::kDone) QX_FUZZ_CHECK(!reader.InFile());
  return {reader.GetState(), parts.events};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string boundary(input.substr(0, newline));
  const std::string_view body = input.substr(newline + 1);

  const auto whole = Feed(boundary, body, {body.size()});
  QX_FUZZ_CHECK(Feed(boundary, body, qxfuzz::Cuts(body.size(), data[0], 100)) == whole);
  QX_FUZZ_CHECK(Feed(boundary, body, qxfuzz::Cuts(body.size(), data[0] + 1u, 5000)) == whole);
  if (body.size() <= 4096) {
    std::vector<size_t> everyByte;
    for (size_t i = 1; i <= body.size(); ++i) everyByte.push_back(i);
    QX_FUZZ_CHECK(Feed(boundary, body, everyByte) == whole);
  }
  return 0;
}
