// The Range header of a download ("bytes=a-b", "bytes=a-", "bytes=-n"),
// checked against the file size. Sizes are 64-bit.
#pragma once

#include <cstdint>
#include <string>

namespace dovemark::server {

struct ByteRange {
  bool present = false;      // a range was asked for (else the whole file)
  bool satisfiable = false;  // false: 416 with "bytes */size"
  int64_t start = 0;
  int64_t end = 0;           // inclusive, clipped to size - 1
  int64_t Length() const { return end - start + 1; }
};

// A value shorter than 7 characters, without "bytes=" or without "-", or
// with an end before its start, asks for no range.
ByteRange ParseRange(const std::string& value, int64_t size);

// "bytes start-end/size", or "bytes */size" when not satisfiable.
std::string ContentRange(const ByteRange& range, int64_t size);

}  // namespace dovemark::server
