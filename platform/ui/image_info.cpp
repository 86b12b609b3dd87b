/*
 * Reads the first bytes of an image file, tells PNG, JPEG, GIF and BMP apart by their opening
 * signature, and takes the picture's width and height from that format's header, all without
 * decoding any pixels. ReadImageInfo feeds ParseImageHeader, which hands off to one format parser.
 * Each parser either fills info and returns true, or sets error and returns false. CheckImageSize
 * then compares the size with a pixel budget, and FitImageToRect and CentreImage place an image of
 * a known size inside a drawing area.
 */
#include "platform/ui/image_info.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fs/phone_fs.h"

namespace platform::ui {

namespace {
// Byte-order readers. The caller must already have checked that the bytes they read lie inside the
// buffer.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Always returns false, so a parser can end with `return Short(error)`.
bool Short(std::string& error) {
  error = "the image header is cut short";
  return false;
}

// PNG layout: 8 signature bytes, then the IHDR length at 8, its type at 12, width at 16 and height
// at 20. Fewer than 24 bytes cannot hold both sides.
bool ParsePng(const uint8_t* d, size_t n, ImageInfo& info, std::string& error) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (n < 24) return Short(error);
  if (std::memcmp(d + 12, "IHDR", 4) != 0) {
    error = "a PNG file whose first chunk is not IHDR";
    return false;
  }
  info.width = Be32(d + 16);
  info.height = Be32(d + 20);
  return true;
}

bool ParseJpeg(const uint8_t* d, size_t n, ImageInfo& info, std::string& error) {
  // Each pass of the loop starts with `at` on a segment's 0xFF, walking segment by segment until
  // it reaches the frame header.
  size_t at = 2;  // after SOI
  while (true) {
    // Fill bytes (0xFF) may precede a marker.
    while (at < n && d[at] == 0xFF && at + 1 < n && d[at + 1] == 0xFF) ++at;
    if (at + 2 > n) return Short(error);
    if (d[at] != 0xFF) {
      error = "a JPEG file with bytes between its segments";
      return false;
    }
    const uint8_t marker = d[at + 1];
    // FF 00 is no marker: the decoder steps over it and reads on from the
    // next FF, so a length read here could hide the frame it decodes.
    if (marker == 0x00) {
      error = "a JPEG file with bytes between its segments";
      return false;
    }
    at += 2;
    // These markers stand alone with no length field, so the next marker follows at once.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // Reaching the end of image or the start of scan before any frame header leaves no size to
    // report.
    if (marker == 0xD9 || marker == 0xDA) {
      error = "a JPEG file without a frame header";
      return false;
    }
    if (at + 2 > n) return Short(error);
    // The length counts its own two bytes, so `at += length` lands on the next marker. A value
    // under 2 could never move past the field itself.
    const uint16_t length = Be16(d + at);
    if (length < 2) {
      error = "a JPEG segment shorter than its own length field";
      return false;
    }
    // Frame markers are C0–CF except C4, C8 and CC, which start other segments. After the length
    // come precision at +2, height at +3 and width at +5, so 7 bytes are needed.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 7 > n) return Short(error);
      info.height = Be16(d + at + 3);
      info.width = Be16(d + at + 5);
      return true;
    }
    at += length;
  }
}

// The decoder draws the first image at the size its own descriptor gives,
// whatever the logical screen before it says: that size is the image's.
bool ParseGif(const uint8_t* d, size_t n, ImageInfo& info, std::string& error) {
  // The 6-byte signature and the 7-byte logical screen descriptor come first, and the flags byte
  // sits at 10.
  if (n < 13) return Short(error);
  size_t at = 13;
  // The table holds 2^(N+1) three-byte entries. For example, N = 7 gives 3 × 256 = 768 bytes.
  if (d[10] & 0x80) at += 3 * (size_t(2) << (d[10] & 7));  // the global colour table
  while (true) {
    if (at >= n) return Short(error);
    const uint8_t block = d[at];
    // Descriptor layout: 0x2C, then left at +1, top at +3, width at +5 and height at +7, so 9
    // bytes are needed.
    if (block == 0x2C) {  // image descriptor: left, top, width, height
      if (at + 9 > n) return Short(error);
      info.width = Le16(d + at + 5);
      info.height = Le16(d + at + 7);
      return true;
    }
    if (block != 0x21) {
      error = block == 0x3B ? "a GIF file without an image" : "a GIF file with an unknown block";
      return false;
    }
    at += 2;  // the extension's introducer and label, then its sub-blocks
    // Each sub-block is a length byte followed by that many bytes. A zero length ends the
    // extension.
    while (true) {
      if (at >= n) return Short(error);
      const size_t length = d[at];
      at += 1 + length;
      if (length == 0) break;
    }
  }
}

bool ParseBmp(const uint8_t* d, size_t n, ImageInfo& info, std::string& error) {
  if (n < 18) return Short(error);
  // After the 14-byte file header comes the DIB header's size. A size of 12 means 16-bit sides at
  // 18 and 20, while a size of 40 or more means signed 32-bit sides.
  const uint32_t dib = Le32(d + 14);
  if (dib == 12) {
    if (n < 22) return Short(error);
    info.width = Le16(d + 18);
    info.height = Le16(d + 20);
    return true;
  }
  if (dib < 40) {
    error = "a BMP file with an unknown header size";
    return false;
  }
  if (n < 26) return Short(error);
  const int32_t w = static_cast<int32_t>(Le32(d + 18));
  const int32_t h = static_cast<int32_t>(Le32(d + 22));
  // A negative height marks rows stored top-down; a negative width is no image.
  info.width = w < 0 ? 0 : w;
  // The value is widened before negating, so INT32_MIN becomes 2147483648 instead of overflowing.
  info.height = h < 0 ? -static_cast<int64_t>(h) : h;
  return true;
}
}  // namespace

const char* ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kGif: return "GIF";
    case ImageFormat::kBmp: return "BMP";
    case ImageFormat::kUnknown: break;
  }
  return "unknown";
}

bool ParseImageHeader(const uint8_t* d, size_t n, ImageInfo& info, std::string& error) {
  // Resets info so that a failed parse leaves nothing from an earlier call.
  info = ImageInfo{};
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && std::memcmp(d, kPngSignature, 8) == 0) {
    info.format = ImageFormat::kPng;
    return ParsePng(d, n, info, error);
  }
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
    info.format = ImageFormat::kJpeg;
    return ParseJpeg(d, n, info, error);
  }
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) {
    info.format = ImageFormat::kGif;
    return ParseGif(d, n, info, error);
  }
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') {
    info.format = ImageFormat::kBmp;
    return ParseBmp(d, n, info, error);
  }
  error = "not a PNG, JPEG, GIF or BMP image";
  return false;
}

bool ReadImageInfo(const std::string& path, ImageInfo& info, std::string& error) {
  // A named pipe or a device picked as a picture would hold the window in
  // open() or read(): only a regular file is read.
  platform::fs::File file;
  // Cleared so that a failure that sets no errno, such as a file that is not regular, reports "not
  // a regular file".
  errno = 0;
  if (!file.OpenRead(path)) {
    error = "cannot open the image: " + std::string(errno ? std::strerror(errno) : "not a regular file");
    return false;
  }
  // Only the first kImageHeaderScan bytes are looked at. A JPEG whose frame header lies past them
  // fails as cut short.
  std::vector<uint8_t> head(kImageHeaderScan);
  size_t got = 0;
  // Keeps reading at the next offset until the buffer is full or a read returns 0 at end of file.
  while (got < head.size()) {
    const ssize_t n = file.ReadAt(reinterpret_cast<char*>(head.data()) + got, head.size() - got, static_cast<int64_t>(got));
    if (n < 0) {
      error = "cannot read the image: " + std::string(std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return ParseImageHeader(head.data(), got, info, error);
}

bool CheckImageSize(const ImageInfo& info, int64_t pixelBudget, std::string& error) {
  if (info.width <= 0 || info.height <= 0) {
    error = "an image with a side of 0";
    return false;
  }
  // Dividing instead of multiplying cannot overflow, and the test is equivalent for a positive
  // budget. With a budget of 1000, an image of 40 × 25 passes (1000 / 25 = 40), but 41 × 25 fails.
  if (info.width > pixelBudget / info.height) {
    error = "an image of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
            " pixels is over the budget of " + std::to_string(pixelBudget);
    return false;
  }
  return true;
}

// Scales by the smaller factor, which keeps the aspect ratio and may enlarge the image, then
// centres it. For example, 200 × 100 in 100 × 100 gives a scale of 0.5 and the rect {0, 25, 100,
// 50}.
Rect FitImageToRect(int64_t w, int64_t h, int W, int H) {
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return Rect{};
  const double sx = static_cast<double>(W) / static_cast<double>(w);
  const double sy = static_cast<double>(H) / static_cast<double>(h);
  const double scale = sx < sy ? sx : sy;
  const int dw = static_cast<int>(scale * static_cast<double>(w));
  const int dh = static_cast<int>(scale * static_cast<double>(h));
  return Rect{static_cast<int>((W - dw) * 0.5), static_cast<int>((H - dh) * 0.5), dw, dh};
}

// Keeps the image's own size. A side larger than the area starts at 0 and runs past the area's
// edge. For example, a width of 50 in an area 100 wide gives left = 25.
Rect CentreImage(int64_t w, int64_t h, int W, int H) {
  if (w <= 0 || h <= 0) return Rect{};
  const int left = w < W ? static_cast<int>((W - w) / 2) : 0;
  const int top = h < H ? static_cast<int>((H - h) / 2) : 0;
  return Rect{left, top, static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace platform::ui
