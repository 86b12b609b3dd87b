/*
 * Maps a file name's extension to a content type through a checksum of its characters instead of
 * string compares.
 */
#include "app/server/mime_types.h"

#include <cctype>
#include <cstdint>

namespace dovemark::server {

std::string MimeTypeForPath(const std::string& path) {
  size_t dot = path.rfind('.');
  // A name without a dot, or ending in one, has no extension and gets the default.
  if (dot == std::string::npos || dot + 1 >= path.size()) return "application/octet-stream";
  uint16_t sum = 0;
  // The sum starts at the dot, so the dot itself is counted, and it wraps modulo 65536.
  for (size_t i = dot; i < path.size(); ++i)
    sum = static_cast<uint16_t>(sum + std::tolower(static_cast<unsigned char>(path[i])));
  // The first character after the dot separates extensions whose sums collide in the cases below.
  char first = static_cast<char>(std::tolower(static_cast<unsigned char>(path[dot + 1])));
  switch (sum) {
    case 267: return "text/javascript";
    case 312: return "video/3gpp";
    case 318: return "audio/mpeg";
    case 356: return first == 'g' ? "image/gif" : "application/vnd.ms-word";
    case 360: return first == 'p' ? "application/pdf" : "audio/midi";
    case 365: return "image/bmp";
    case 366: return "audio/x-pn-realaudio";
    case 367:
    case 468: return "image/jpeg";
    case 370: return "video/mpeg";
    case 371: return first == 'p' ? "image/png" : "audio/x-ms-wma";
    case 375: return first == 'c' ? "text/css" : "text/html";
    case 380: return "application/x-lzh-compressed";
    case 385: return "application/x-zip-compressed";
    case 389: return "application/vnd.ms-excel";
    case 392: return "video/x-ms-wmv";
    case 398: return "text/plain";
    case 483: return "text/html";
    default: return "application/octet-stream";
  }
}

}  // namespace dovemark::server
