/*
 * Puts one line of UTF-8 text into drawing order with ICU. A cheap byte scan first decides whether
 * the text holds any right-to-left character; only then is it converted to UTF-16, shaped as
 * Arabic, reordered by the bidi algorithm and converted back. A failure at any ICU step returns
 * the input unchanged. Each conversion runs twice: first with a null buffer to learn the length,
 * then into a buffer one unit larger for the terminating zero.
 */
#include "platform/text/bidi.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ushape.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace platform::text {

namespace {

// Only the strong right-to-left classes and the RLE, RLO and RLI marks count. A text of nothing
// but Arabic-Indic digits (class AN) gives false here and stays as it is.
bool RightToLeftClass(UChar32 c) {
  switch (u_charDirection(c)) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_RIGHT_TO_LEFT_ISOLATE:
      return true;
    default:
      return false;
  }
}

struct BidiClose {
  void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};

}  // namespace

bool HasRightToLeft(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  // Bytes below 0x80 are skipped without decoding. For a lead byte, U8_NEXT advances i over the
  // whole sequence.
  for (int32_t i = 0; i < n;) {
    if (s[i] < 0x80) {  // no ASCII character is right to left
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative c for an ill-formed sequence, which is skipped rather than
    // classified.
    if (c >= 0 && RightToLeftClass(c)) return true;
  }
  return false;
}

std::string VisualOrder(std::string_view logical) {
  // Text over 1 MiB is returned unreordered, which keeps every length ICU takes as int32_t far
  // from overflow.
  if (!HasRightToLeft(logical) || logical.size() > (1u << 20)) return std::string(logical);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This is a preflight. With no buffer, ICU reports U_BUFFER_OVERFLOW_ERROR together with the
  // needed length, so that status is not treated as a failure.
  u_strFromUTF8(nullptr, 0, &length, logical.data(), static_cast<int32_t>(logical.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(logical);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<size_t>(length) + 1);
  u_strFromUTF8(utf16.data(), length + 1, &length, logical.data(), static_cast<int32_t>(logical.size()), &status);
  if (U_FAILURE(status)) return std::string(logical);  // not UTF-8
  // Arabic letters joined, in logical order (a lam-alef pair may become
  // one ligature: the text can only shrink).
  std::vector<UChar> shaped(static_cast<size_t>(length) + 1);
  const int32_t shapedLength = u_shapeArabic(utf16.data(), length, shaped.data(), length + 1,
                                             U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL, &status);
  if (U_FAILURE(status)) return std::string(logical);
  std::unique_ptr<UBiDi, BidiClose> bidi(ubidi_openSized(shapedLength, 0, &status));
  if (U_FAILURE(status) || !bidi) return std::string(logical);
  ubidi_setPara(bidi.get(), shaped.data(), shapedLength, UBIDI_DEFAULT_LTR, nullptr, &status);
  if (U_FAILURE(status)) return std::string(logical);
  std::vector<UChar> visual(static_cast<size_t>(shapedLength) + 1);
  // Mirroring swaps brackets in right-to-left runs, and bidi controls are dropped, so the output
  // fits in the shaped length plus one.
  const int32_t visualLength = ubidi_writeReordered(bidi.get(), visual.data(), shapedLength + 1,
                                                    UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
  if (U_FAILURE(status)) return std::string(logical);
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  // A second preflight gives the UTF-8 byte count of the reordered text.
  u_strToUTF8(nullptr, 0, &bytes, visual.data(), visualLength, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(logical);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(bytes) + 1, '\0');
  u_strToUTF8(out.data(), bytes + 1, &bytes, visual.data(), visualLength, &status);
  if (U_FAILURE(status)) return std::string(logical);
  // This drops the extra slot that held ICU's terminating zero.
  out.resize(static_cast<size_t>(bytes));
  return out;
}

}  // namespace platform::text
