/*
 * Turns a Range header value into one inclusive byte span of a file of the given size, and formats
 * the matching Content-Range value. A range is present once it has "bytes=" and a dash. It is
 * satisfiable only when its start lies inside the file.
 */
#include "app/server/byte_range.h"

namespace dovemark::server {

namespace {
// Numbers are capped at a quarter of the int64 range, which leaves headroom for size - b and end -
// start + 1.
constexpr int64_t kHuge = INT64_MAX / 4;

// Leading decimal digits; none gives 0; saturates instead of overflowing.
int64_t LeadingNumber(const std::string& text, size_t from, bool* any) {
  int64_t n = 0;
  *any = false;
  for (size_t i = from; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    *any = true;
    n = n > kHuge / 10 ? kHuge : n * 10 + (text[i] - '0');
  }
  return n;
}
}  // namespace

ByteRange ParseRange(const std::string& value, int64_t size) {
  ByteRange r;
  if (value.size() < 7 || value.compare(0, 6, "bytes=") != 0) return r;
  std::string spec = value.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return r;
  bool haveStart = false, haveEnd = false;
  int64_t a = LeadingNumber(spec, 0, &haveStart);
  int64_t b = LeadingNumber(spec, dash + 1, &haveEnd);
  r.present = true;
  // For "bytes=-500" on a 1200-byte file the span is 700-1199. A suffix at least the size gives
  // the whole file. "-0" or an empty file stays present but unsatisfiable.
  if (dash == 0) {
    // The last b bytes.
    if (b <= 0 || size <= 0) return r;
    r.start = b >= size ? 0 : size - b;
    r.end = size - 1;
  } else {
    // An end before the start returns an empty ByteRange, as if no range had been asked for.
    if (haveEnd && b < a) return ByteRange{};
    r.start = a;
    r.end = haveEnd ? b : size - 1;
    // A start at or past the end, as in "bytes=2000-" on 1200 bytes, is present but unsatisfiable.
    if (r.start >= size) return r;
    if (r.end > size - 1) r.end = size - 1;
  }
  r.satisfiable = true;
  return r;
}

std::string ContentRange(const ByteRange& range, int64_t size) {
  if (!range.satisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" + std::to_string(size);
}

}  // namespace dovemark::server
