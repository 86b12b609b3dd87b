// Image headers read without decoding, the pixel budget, and where the
// viewer and the loading window draw a picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/ui/image_info.h"
#include "support/test_support.h"

using namespace platform::ui;

namespace {

// Copies the listed ints into bytes, so the header tables can be written as plain literals; each
// value is narrowed to uint8_t.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) { return std::vector<uint8_t>(list.begin(), list.end()); }

// Keeps only the first n bytes, giving a header that ends early. A larger n would pad with zeros
// instead, and no case here does that.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// Builds only the start of a PNG: the fixed signature and chunk heading, then width and height,
// each big-endian (240 becomes 00 00 00 F0), then five more header bytes. That makes 29 bytes, so
// Cut(Png(1, 1), 20) stops partway through the width.
std::vector<uint8_t> Png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
  b.insert(b.end(), {8, 6, 0, 0, 0});
  return b;
}

// SOI, an APP1 segment of n bytes, fill bytes, a DHT, then SOF2.
std::vector<uint8_t> Jpeg(int w, int h, int app1) {
  // The two length bytes count themselves, so an APP1 of 300 bytes is given length 302 (01 2E),
  // followed by 300 filler bytes.
  std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t((app1 + 2) >> 8), uint8_t(app1 + 2)};
  b.insert(b.end(), app1, 0x45);
  // Extra FF bytes come before the DHT marker, so a parser has to skip fill bytes before it finds
  // the next marker.
  b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xC4, 0x00, 0x03, 0x00});
  // In the frame header, height comes before width, each big-endian; Cut(Jpeg(1, 1, 300), 100)
  // ends inside the 300-byte APP1.
  b.insert(b.end(), {0xFF, 0xC2, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 3});
  return b;
}

// A GIF: the logical screen, a global colour table of two, a graphic
// control extension, then the first image's descriptor.
std::vector<uint8_t> Gif(int sw, int sh, int iw, int ih) {
  // GIF sizes are little-endian (320 becomes 40 01). The header and its two-colour table take 19
  // bytes, the extension takes bytes 19 to 26 and the descriptor starts at 27, so cuts at 22 and
  // 30 land in the extension and the descriptor.
  std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', uint8_t(sw), uint8_t(sw >> 8), uint8_t(sh), uint8_t(sh >> 8),
                            0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  b.insert(b.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});
  b.insert(b.end(), {0x2C, 0, 0, 0, 0, uint8_t(iw), uint8_t(iw >> 8), uint8_t(ih), uint8_t(ih >> 8), 0});
  return b;
}

// Writes 26 bytes: width at offset 18 and height at 22, little-endian. A negative value is written
// as its two's complement, so -50 becomes CE FF FF FF.
std::vector<uint8_t> Bmp(int32_t w, int32_t h) {
  std::vector<uint8_t> b(26, 0);
  b[0] = 'B';
  b[1] = 'M';
  b[14] = 40;
  for (int i = 0; i < 4; ++i) {
    b[18 + i] = uint8_t(uint32_t(w) >> (8 * i));
    b[22 + i] = uint8_t(uint32_t(h) >> (8 * i));
  }
  return b;
}

// Each case either parses to a format and size, or fails with an error that contains the given
// text.
TEST(ImageInfo, HeadersGiveFormatAndSizeOrTheReason) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    ImageFormat format;
    int64_t w, h;
    const char* error;  // nullptr: parsed
  } cases[] = {
      {"png", Png(240, 320), ImageFormat::kPng, 240, 320, nullptr},
      {"png 4G", Png(0xFFFFFFFF, 2), ImageFormat::kPng, 0xFFFFFFFF, 2, nullptr},
      {"png cut", Cut(Png(1, 1), 20), ImageFormat::kPng, 0, 0, "cut short"},
      {"jpeg", Jpeg(640, 480, 300), ImageFormat::kJpeg, 640, 480, nullptr},
      {"jpeg cut", Cut(Jpeg(1, 1, 300), 100), ImageFormat::kJpeg,
       0, 0, "cut short"},
      {"jpeg no frame", Bytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 2}), ImageFormat::kJpeg, 0, 0, "without a frame header"},
      // A decoder steps over FF 00 and would find the frame its length hides.
      {"jpeg stuffed zero", Bytes({0xFF, 0xD8, 0xFF, 0x00, 0x00, 0x0B, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x4E, 0x20, 0x4E,
                                   0x20, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01}),
       ImageFormat::kJpeg, 0, 0, "bytes between its segments"},
      {"jpeg bad length", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 1}), ImageFormat::kJpeg, 0, 0, "shorter than"},
      {"gif", Gif(320, 240, 320, 240), ImageFormat::kGif, 320, 240, nullptr},
      // The first image is decoded at its own size, not the screen's.
      {"gif image over its screen", Gif(1, 1, 65535, 65535), ImageFormat::kGif, 65535, 65535, nullptr},
      {"gif cut in its extension", Cut(Gif(1, 1, 1, 1), 22), ImageFormat::kGif, 0, 0, "cut short"},
      {"gif cut before its image", Cut(Gif(1, 1, 1, 1), 30), ImageFormat::kGif, 0, 0, "cut short"},
      {"gif without an image", Bytes({'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}), ImageFormat::kGif, 0,
       0, "without an image"},
      {"bmp", Bmp(100, 50), ImageFormat::kBmp, 100, 50, nullptr},
      {"bmp top-down", Bmp(100, -50), ImageFormat::kBmp, 100, 50, nullptr},
      {"bmp most negative", Bmp(8, INT32_MIN), ImageFormat::kBmp, 8, 2147483648LL, nullptr},
      {"bmp negative width", Bmp(-8, 8), ImageFormat::kBmp, 0, 8, nullptr},
      {"text", Bytes({'h', 'e', 'l', 'l', 'o'}), ImageFormat::kUnknown, 0, 0, "not a PNG"},
      {"empty", {}, ImageFormat::kUnknown, 0, 0, "not a PNG"},
  };
  // Format and size are checked only on success, since after a failure the parser's output is not
  // defined here.
  for (auto& c : cases) {
    ImageInfo info;
    std::string error;
    const bool ok = ParseImageHeader(c.bytes.data(), c.bytes.size(), info, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.name << ": " << error;
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      continue;
    }
    EXPECT_EQ(info.format, c.format) << c.name;
    EXPECT_EQ(info.width, c.w) << c.name;
    EXPECT_EQ(info.height, c.h) << c.name;
  }
}

// 6000x4000 is 24,000,000 pixels and passes, while 6001x4000 fails, so the default budget is at
// least 24,000,000 and below 24,004,000.
TEST(ImageInfo, ASideOfZeroOrTooManyPixelsIsRefusedBeforeDecoding) {
  std::string error;
  EXPECT_TRUE(CheckImageSize(ImageInfo{ImageFormat::kPng, 6000, 4000}, kDefaultPixelBudget, error));
  EXPECT_FALSE(CheckImageSize(ImageInfo{ImageFormat::kPng, 6001, 4000}, kDefaultPixelBudget, error));
  EXPECT_NE(error.find("over the budget"), std::string::npos);
  // Both sides at 0xFFFFFFFF give a product beyond the range of int64_t, and it must still be
  // refused.
  EXPECT_FALSE(CheckImageSize(ImageInfo{ImageFormat::kPng, 0xFFFFFFFF, 0xFFFFFFFF}, kDefaultPixelBudget, error));
  EXPECT_FALSE(CheckImageSize(ImageInfo{ImageFormat::kGif, 0, 240}, kDefaultPixelBudget, error));
  EXPECT_NE(error.find("side of 0"), std::string::npos);
  EXPECT_FALSE(CheckImageSize(ImageInfo{ImageFormat::kGif, 240, 0}, kDefaultPixelBudget, error));

  // ReadImageInfo takes the size from the header alone. A 100000x100000 header with no pixel data
  // parses, then fails the budget.
  qxtest::TempDir dir;
  const std::string path = dir.file("big.png");
  auto png = Png(100000, 100000);
  qxtest::writeFile(path, std::string(png.begin(), png.end()));
  ImageInfo info;
  ASSERT_TRUE(ReadImageInfo(path, info, error)) << error;
  EXPECT_FALSE(CheckImageSize(info, kDefaultPixelBudget, error));
  EXPECT_FALSE(ReadImageInfo(dir.file("missing.png"), info, error));
}

// A named pipe picked as a picture is refused at once: opening it to read
// would wait for a writer, and the window with it.
TEST(ImageInfo, ANamedPipeIsRefusedWithoutWaiting) {
  qxtest::TempDir dir;
  const std::string path = dir.file("pipe.png");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read runs on another thread so that a blocked open cannot hang the test; the wait below
  // gives up after 30 seconds.
  auto read = std::async(std::launch::async, [&] {
    ImageInfo info;
    std::string error;
    return ReadImageInfo(path, info, error);
  });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the reader go (a writer that closes at once) so that the test ends.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    read.wait();
    FAIL() << "reading the header of a named pipe waited for a writer";
  }
  EXPECT_FALSE(read.get());
}

// FitImageToRect scales by the smaller ratio, enlarging as well, and centres the result. For
// 50x100 in 240x294 the ratio is min(4.8, 2.94) = 2.94, which gives 147x294 at x = (240 - 147) / 2
// = 46.
TEST(ImageInfo, TheViewerFitsAndCentresAndTheLoadingWindowCentresAtNaturalSize) {
  const struct {
    int64_t w, h;
    int W, H;
    Rect fit;
  } fits[] = {
      {100, 50, 200, 200, {0, 50, 200, 100}},  // enlarged
      {400, 100, 200, 200, {0, 75, 200, 50}},
      {50, 100, 240, 294, {46, 0, 147, 294}},  // 2.94: the height decides
      {3, 3, 10, 10, {0, 0, 10, 10}},
      {0, 50, 200, 200, {}},
      {50, 0, 200, 200, {}},
      {50, 50, 0, 200, {}},
  };
  // A zero side in the picture or the area gives an empty Rect.
  for (auto& f : fits) {
    EXPECT_EQ(FitImageToRect(f.w, f.h, f.W, f.H), f.fit) << f.w << "x" << f.h << " in " << f.W << "x" << f.H;
  }
  // CentreImage keeps the natural size and offsets it by (W - w) / 2. For 241 in 480 that is 239 /
  // 2 = 119, rounded down. A picture larger than the area starts at 0,0.
  EXPECT_EQ(CentreImage(240, 320, 480, 640), (Rect{120, 160, 240, 320}));
  EXPECT_EQ(CentreImage(600, 700, 480, 640), (Rect{0, 0, 600, 700}));  // clipped, from the corner
  EXPECT_EQ(CentreImage(241, 320, 480, 640), (Rect{119, 160, 241, 320}));
  EXPECT_EQ(CentreImage(0, 320, 480, 640), (Rect{}));
}

}  // namespace
