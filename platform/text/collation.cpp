#include "platform/text/collation.h"

#include <unicode/ucol.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text/utf.h"

namespace platform::text {
namespace {

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using Collator = std::unique_ptr<UCollator, CollatorCloser>;

// The fall back to code-point order, said once.
struct FallbackNotice {
  std::mutex lock;
  std::function<void(const std::string&)> notice;  // guarded by lock
  std::string pending;                             // guarded by lock: said when a notice is set
  bool said = false;                               // guarded by lock
};

FallbackNotice& Notice() {
  static FallbackNotice n;
  return n;
}

void SayFallback(const std::string& why) {
  FallbackNotice& n = Notice();
  std::function<void(const std::string&)> notice;
  std::string text;
  {
    std::lock_guard<std::mutex> g(n.lock);
    if (n.said || !n.pending.empty()) return;
    text = "names are listed by their code points, not as a file browser sorts them: ICU's collation " + why;
    if (!n.notice) {
      n.pending = text;
      return;
    }
    n.said = true;
    notice = n.notice;
  }
  notice(text);
}

struct Opened {
  Collator collator;
  std::string why;  // why there is none
};

// The collator every thread copies: made once, never changed after. The
// root locale's rules order every script; secondary strength keeps the
// accents (beside their letter) and drops the case; numeric collation
// reads a run of digits as one number.
const UCollator* Prototype() {
  static const Opened made = [] {
    UErrorCode status = U_ZERO_ERROR;
    Collator c(ucol_open("", &status));
    if (U_FAILURE(status)) return Opened{nullptr, std::string("cannot be opened (") + u_errorName(status) + ")"};
    ucol_setStrength(c.get(), UCOL_SECONDARY);
    ucol_setAttribute(c.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status))
      return Opened{nullptr, std::string("cannot compare numbers (") + u_errorName(status) + ")"};
    return Opened{std::move(c), std::string()};
  }();
  if (!made.collator) SayFallback(made.why);
  return made.collator.get();
}

// ICU promises thread safety for cloning a collator, not for using one
// from several threads at once (the web listing sorts on every
// connection's thread): each thread sorts with a clone of its own, which
// shares the rules' data with the prototype and goes with the thread.
const UCollator* ThreadCollator() {
  thread_local const Collator own = [] {
    const UCollator* prototype = Prototype();
    if (!prototype) return Collator();
    UErrorCode status = U_ZERO_ERROR;
    Collator c(ucol_clone(prototype, &status));
    if (U_FAILURE(status)) {
      SayFallback(std::string("cannot be copied for a thread (") + u_errorName(status) + ")");
      return Collator();
    }
    return c;
  }();
  return own.get();
}

// Without ICU's data (a broken install) names still sort, by their code
// points in lower case: each one as four bytes, most significant first,
// so that the bytes' order is the code points' order.
std::string CodePointKey(std::string_view name) {
  std::string key;
  for (char32_t cp : LowerCaseKey(name))
    for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((cp >> shift) & 0xFF);
  return key;
}

}  // namespace

void SetCollationNotice(std::function<void(const std::string& text)> notice) {
  FallbackNotice& n = Notice();
  std::string text;
  {
    std::lock_guard<std::mutex> g(n.lock);
    n.notice = notice;
    if (!notice || n.said || n.pending.empty()) return;
    n.said = true;
    text = std::move(n.pending);
    n.pending.clear();
  }
  notice(text);
}

std::string PeopleSortKey(std::string_view name) {
  const UCollator* collator = ThreadCollator();
  if (!collator) return CodePointKey(name);
  const std::u16string wide = Utf8ToUtf16(name);
  const int32_t length = static_cast<int32_t>(wide.size());
  std::string key(wide.size() * 4 + 16, '\0');
  for (int pass = 0; pass < 2; ++pass) {
    const int32_t needed = ucol_getSortKey(collator, wide.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                                           static_cast<int32_t>(key.size()));
    if (needed <= 0) {
      SayFallback("made no sort key");
      return CodePointKey(name);
    }
    if (static_cast<size_t>(needed) <= key.size()) {
      key.resize(static_cast<size_t>(needed) - 1);  // without the terminating zero
      return key;
    }
    key.assign(static_cast<size_t>(needed), '\0');
  }
  return CodePointKey(name);
}

}  // namespace platform::text
