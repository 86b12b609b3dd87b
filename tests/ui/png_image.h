// Reads a PNG back for the screenshot checks: size and RGB pixels.
#pragma once

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace uitest {

struct PngImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
  // A pixel's 0xRRGGBB; kOutside past the picture's edges (or for a
  // picture that could not be read), which no pixel equals.
  static constexpr uint32_t kOutside = 0xFF000000u;
  uint32_t At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return kOutside;
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
  }
  // Whether text was drawn in a rectangle: some pixels there are dark.
  bool HasInk(int x0, int y0, int w, int h) const {
    int dark = 0;
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
        const uint32_t c = At(x, y);
        if (((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF) < 3 * 90) ++dark;
      }
    return dark >= 4;
  }
  // How many different colours the picture holds (1: one colour only).
  size_t Colours() const {
    std::vector<uint32_t> seen;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        uint32_t c = At(x, y);
        bool known = false;
        for (uint32_t s : seen) known = known || s == c;
        if (!known) seen.push_back(c);
        if (seen.size() > 16) return seen.size();
      }
    return seen.size();
  }
};

inline bool ReadPng(const std::string& path, PngImage& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr);
  png_image_free(&image);
  return ok;
}

}  // namespace uitest
