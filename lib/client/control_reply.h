// Wire format of the tunnel control protocol's replies (no protocol state).
//
// The session client appends what it reads to a ReplyGatherer, which hands
// out each reply once AssessReply calls it complete; the reply's bytes then
// go to ParseReply and the field readers below. Nothing here reads past the
// bytes it is given.
//
// A server may send any reply in either form:
//   "200 text\r\n"                         one line, "text"
//   "200\r\n"                              no lines
//   "200 OK\r\nline\r\nline\r\n.\r\n"      the lines after the first, to "."
// so a reply ends with its "." line. The status line alone is the whole
// reply when what the command asks for needs no line (UA, PASS without a
// second connection, SESSION, LINK); a status line that itself holds a
// value (a challenge, an address, a list entry) is the one-line form and
// whole at once, whatever follows it; only the status line of the
// multi-line form ("200 OK") waits for a short quiet period
// (ReplyAssessment::CompleteIfQuiet) in case its lines were sent apart. Where a reply should start, lines that
// are not a status line, up to their "." line, belong to the reply before
// it, which was whole without them, and are dropped: the next reply starts
// in the same place however the bytes were cut into reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kstn::QX::Protocol {

// Longest reply the client accepts.
inline constexpr size_t kMaxReplyLength = 1024;

// How the end of what the server says is recognised.
enum class ReplyShape {
  Line,               // a PPP banner: ends with its first CR LF
  HubBanner,          // two CR LF, or whatever came before a quiet period
  ReplyWithoutValue,  // a reply in either form to a command that needs no line
  Reply,              // a reply in either form that carries lines
  ReplyBeforeFrames,  // the LINK reply: frames may follow at once, so only a
                      // "." line that came with the status line belongs to it
};

struct ReplyAssessment {
  enum Status {
    Incomplete,       // wait for more bytes
    Complete,         // the reply is the first `end` bytes
    CompleteIfQuiet,  // the first `end` bytes are the reply unless more arrive soon
    TooLong,          // no end within kMaxReplyLength bytes
  } status;
  size_t end;
};

ReplyAssessment AssessReply(ReplyShape shape, std::string_view bytes);

// The bytes read from the session connection, handed out reply by reply.
class ReplyGatherer {
 public:
  enum class Next { None, Reply, TooLong };

  void Append(const char* data, size_t size) { pending_.append(data, size); }
  // The next reply of the given shape when it is complete; one that is
  // complete only if no more bytes come is taken once `quiet` says that
  // none came for the quiet period.
  Next Take(ReplyShape shape, bool quiet, std::string& reply);
  bool Empty() const { return pending_.empty(); }
  // Bytes taken or dropped since the start: where the next reply begins.
  size_t Consumed() const { return consumed_; }
  // Whatever follows the replies taken (the first frames after LINK).
  std::string TakeRest();
  // Forgets the bytes not taken yet (replies move to another connection).
  void Clear() {
    pending_.clear();
    continuation_ = false;
  }

 private:
  std::string pending_;
  size_t consumed_ = 0;
  // The reply taken last ended without a "." line: lines of it may still
  // come where the next reply should start.
  bool continuation_ = false;
  // Bytes of the reply taken last with the lines dropped after it.
  size_t continued_ = 0;
};

// How a line begins: a status line is three digits followed by a blank or
// the end of the line ("200 OK", "200"); values such as "2001:db8::/64"
// or "198.18.0.1" are not. Unknown while too few bytes are in.
enum class LineStart { Status, Other, Unknown };
LineStart ClassifyLineStart(std::string_view bytes);

struct ParsedReply {
  enum Error { None, Length, Status } error;
  int status;  // the three-digit status (0 when too short)
  std::vector<std::string> lines;
};

// Status and lines of a reply (the text is cut at its first NUL).
ParsedReply ParseReply(std::string_view reply);

// Decimal value of a status text in the manner of atoi (0 when none).
int ReadDecimal(std::string_view text);

// Hub banner status: the decimal value after the first CR LF when the
// banner holds two CR LF; none otherwise (the banner is accepted).
std::optional<int> HubBannerStatus(std::string_view banner);

struct PppBanner {
  uint32_t serverVersion;  // after the third "/", 0 when absent
  std::optional<int> status;  // after the fourth "/" when present
};
PppBanner ParsePppBanner(std::string_view banner);

// Text between the first "<" and the first ">"; none when either is
// missing or ">" comes first.
std::optional<std::string> Bracketed(std::string_view line);

// Decimal port numbers separated by ","; none unless every entry is a
// number from 1 to 65535 (blanks and CR around an entry are allowed).
std::optional<std::vector<uint16_t>> ParsePortList(std::string_view text);

// One port number from 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text);

struct PassSessionFields {
  enum Error { None, Address, Ports, Challenge } error;
  std::string challenge;  // line 1
  std::string address;    // line 2
  std::vector<uint16_t> ports;  // line 3
};
// Reads the three-line PASS reply of protocol versions other than 1;
// the lines are checked in the order 2, 3, 1.
PassSessionFields ParsePassSession(const std::vector<std::string>& lines);

struct AddressLine {
  std::string address;  // the text before "/"
  uint32_t prefix;      // 0 when no prefix was given
};
AddressLine SplitAddressLine(std::string_view line);

// Canonical text of an address already accepted as a literal, read the way
// the literal checks read it (strtol groups); none when it cannot be read.
std::optional<std::string> CanonicalIPv4(std::string_view literal);
std::optional<std::string> CanonicalIPv6(std::string_view literal);

// Six hexadecimal numbers, each followed by one separator character;
// missing bytes are 0.
std::array<uint8_t, 6> ParseMacAddress(std::string_view text);

}  // namespace Kstn::QX::Protocol
