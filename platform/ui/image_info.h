// What the screens need to know about an image before anything decodes
// it: its format and size from the file's header alone, whether it fits
// the pixel budget, and where it is drawn. Pictures come from folders that
// strangers upload to, so a header is read with bounds on every field and
// an image with a side of 0 or too many pixels is refused before decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/ui_types.h"

namespace platform::ui {

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif, kBmp };
const char* ImageFormatName(ImageFormat format);

struct ImageInfo {
  ImageFormat format = ImageFormat::kUnknown;
  int64_t width = 0;
  int64_t height = 0;
};

// The most pixels an image may have to be decoded (a setting; this is the
// default: a 24-megapixel camera picture).
inline constexpr int64_t kDefaultPixelBudget = 24LL * 1000 * 1000;
// How much of a file is read to find a JPEG's frame header.
inline constexpr size_t kImageHeaderScan = 256 * 1024;

// The header at the start of a file's bytes. False with the reason for an
// unknown format or a header cut short.
bool ParseImageHeader(const uint8_t* data, size_t length, ImageInfo& info, std::string& error);
// Reads the start of the file (never more than kImageHeaderScan bytes).
bool ReadImageInfo(const std::string& path, ImageInfo& info, std::string& error);
// Both sides above 0 and at most budget pixels.
bool CheckImageSize(const ImageInfo& info, int64_t pixelBudget, std::string& error);

// The picture viewer's fit: scaled by the smaller of W / w and H / h (a
// small picture is enlarged), centred. Sides of 0 give an empty rectangle.
Rect FitImageToRect(int64_t w, int64_t h, int W, int H);
// The loading window's placement: natural size, centred in the client
// area when smaller, else from the edge.
Rect CentreImage(int64_t w, int64_t h, int W, int H);

}  // namespace platform::ui
