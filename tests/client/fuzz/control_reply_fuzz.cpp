// Fuzz target: what a tunnel server says during the control handshake,
// read the way the session client reads it. The bytes arrive in cuts, with
// quiet periods after some of them; a ReplyGatherer hands out each reply
// and the reply parser and field readers take it apart, step by step along
// the hub or PPP command chain, until LINK is answered or a check fails.
// (The replies of the second connection follow in the same stream.)
//
// Input: byte 0 'h' or 'H' for hub, anything else PPP; byte 1 seeds the
// cuts and the quiet periods; the rest is the server's bytes.
//
// Invariants: the same outcome (every reply, the values taken, how the
// handshake ended) whether the bytes come in many cuts or in one piece
// between quiet periods and line ends; a reply, to a command that needs no
// value or to one whose reply carries lines, is the same whether the lines
// after its status line came in the same read or later (a status line that
// holds a value is the one-line form either way); the replies are the
// stream's leading bytes in order, but for the lines of the reply before
// dropped where a reply should start (whole lines, none a status line),
// none longer than the reply limit.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/control_reply.h"
#include "lib/client/util.h"
#include "support/fuzz_support.h"

namespace {

using namespace Kstn::QX::Protocol;

enum class Step { Banner, UA, User, Pass, Session, HwAddr, IpAddr, Route, DnsAddr, Link, Done };

struct Outcome {
  std::vector<std::string> replies;
  std::vector<size_t> starts;  // where each reply began in the stream
  std::string end;  // "established", "waiting", or the check that failed
  uint32_t version = 1;
  std::string challenge, address;
  uint32_t prefix = 0;
  std::vector<std::string> routes, dns;
  std::array<uint8_t, 6> mac{};
  bool operator==(const Outcome&) const = default;
};

class Handshake {
 public:
  explicit Handshake(bool hub) : hub_(hub) {}

  // Takes every reply that is whole now; `quiet`: no bytes came for the
  // quiet period, as the client's wait loop sees it.
  void Offer(std::string_view bytes, bool quiet) {
    gatherer_.Append(bytes.data(), bytes.size());
    std::string reply;
    while (step_ != Step::Done && out.end.empty()) {
      const ReplyGatherer::Next next = gatherer_.Take(Shape(), quiet, reply);
      if (next == ReplyGatherer::Next::None) return;
      if (next == ReplyGatherer::Next::TooLong) {
        out.end = "Response Length Error";
        return;
      }
      QX_FUZZ_CHECK(!reply.empty() && reply.size() <= kMaxReplyLength);
      out.replies.push_back(reply);
      out.starts.push_back(gatherer_.Consumed() - reply.size());
      Handle(reply);
    }
  }

  // Whether the reply now awaited is one whose status line lines may
  // follow (not a banner, not the LINK reply that frames follow).
  bool AwaitsReply() const {
    return step_ != Step::Done && out.end.empty() &&
           (Shape() == ReplyShape::ReplyWithoutValue || Shape() == ReplyShape::Reply);
  }

  Outcome Finish() {
    if (out.end.empty()) out.end = step_ == Step::Done ? "established" : "waiting";
    return out;
  }

  Outcome out;

 private:
  ReplyShape Shape() const {
    if (step_ == Step::Banner) return hub_ ? ReplyShape::HubBanner : ReplyShape::Line;
    if (step_ == Step::Link) return ReplyShape::ReplyBeforeFrames;
    if (step_ == Step::UA || step_ == Step::Session) return ReplyShape::ReplyWithoutValue;
    if (step_ == Step::Pass && (hub_ || out.version == 1)) return ReplyShape::ReplyWithoutValue;
    return ReplyShape::Reply;
  }

  void Handle(const std::string& reply) {
    if (step_ == Step::Banner) {
      if (hub_) {
        const std::optional<int> status = HubBannerStatus(reply);
        if (status && *status != 200) return Fail("QX Server Banner Response Error");
      } else {
        const PppBanner banner = ParsePppBanner(reply);
        if (banner.status && *banner.status != 200) return Fail("QX Server Banner Response Error");
        out.version = banner.serverVersion >= 2 ? 2 : banner.serverVersion;
      }
      step_ = Step::UA;
      return;
    }
    const ParsedReply parsed = ParseReply(reply);
    if (parsed.error != ParsedReply::None) return Fail("QX Server Response Error");
    QX_FUZZ_CHECK(parsed.status == 200);
    for (const std::string& line : parsed.lines) QX_FUZZ_CHECK(line.find("\r\n") == std::string::npos);
    const std::string first = parsed.lines.empty() ? std::string() : parsed.lines[0];
    switch (step_) {
      case Step::UA:
        step_ = Step::User;
        break;
      case Step::User: {
        const std::optional<std::string> challenge = parsed.lines.empty() ? std::nullopt : Bracketed(first);
        if (!challenge) return Fail("analysis challenge string error");
        out.challenge = *challenge;
        step_ = Step::Pass;
        break;
      }
      case Step::Pass:
        if (hub_) {
          step_ = Step::HwAddr;
        } else if (out.version == 1) {
          step_ = Step::Route;
        } else {
          const PassSessionFields fields = ParsePassSession(parsed.lines);
          if (fields.error != PassSessionFields::None) return Fail("analysis password response");
          QX_FUZZ_CHECK(!fields.address.empty() && !fields.ports.empty());
          for (uint16_t port : fields.ports) QX_FUZZ_CHECK(port != 0);
          step_ = Step::Session;
        }
        break;
      case Step::Session:
        step_ = Step::Route;
        break;
      case Step::HwAddr:
        out.mac = ParseMacAddress(first);
        step_ = Step::IpAddr;
        break;
      case Step::IpAddr: {
        const AddressLine line = SplitAddressLine(first);
        std::optional<std::string> canonical;
        if (Kstn::Util::isIPv4Literal(line.address.c_str())) {
          canonical = CanonicalIPv4(line.address);
        } else if (Kstn::Util::isIPv6Literal(line.address.c_str())) {
          std::string text = line.address;
          if (text.size() >= 2 && text.compare(text.size() - 2, 2, "::") == 0) text += "1";
          canonical = CanonicalIPv6(text);
        }
        if (!canonical) return Fail("QX IP address is unspec");
        out.address = *canonical;
        out.prefix = line.prefix;
        step_ = hub_ ? Step::Route : Step::DnsAddr;
        break;
      }
      case Step::Route:
        out.routes.insert(out.routes.end(), parsed.lines.begin(), parsed.lines.end());
        step_ = hub_ ? Step::Link : Step::IpAddr;
        break;
      case Step::DnsAddr:
        out.dns.insert(out.dns.end(), parsed.lines.begin(), parsed.lines.end());
        step_ = Step::Link;
        break;
      case Step::Link:
        step_ = Step::Done;
        break;
      case Step::Banner:
      case Step::Done:
        break;
    }
  }

  void Fail(const char* what) { out.end = what; }

  const bool hub_;
  Step step_ = Step::Banner;
  ReplyGatherer gatherer_;
};

// Whether the line ending (with its CR LF) at `end` is a "." line.
bool EndsDotLine(std::string_view stream, size_t end) {
  return end >= 3 && stream.substr(end - 3, 3) == ".\r\n" && (end == 3 || stream[end - 4] == '\n');
}

// Feeds the stream in the pieces ending at `ends`, a quiet period after
// those marked (always after the last). With `merge`, a piece that ends at
// a line of a reply (to a command that needs no value, or to one whose
// reply carries lines), other than its "." line, and goes on with a line
// that is no status line is not handed over yet: the server sent that line
// with it.
Outcome Run(bool hub, std::string_view stream, const std::vector<size_t>& ends, const std::vector<bool>& quiet,
            bool merge) {
  Handshake h(hub);
  size_t at = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const bool last = i + 1 == ends.size();
    if (merge && !quiet[i] && !last && h.AwaitsReply() && !EndsDotLine(stream, ends[i]) &&
        ClassifyLineStart(stream.substr(ends[i])) == LineStart::Other)
      continue;
    h.Offer(stream.substr(at, ends[i] - at), false);
    if (quiet[i] || last) h.Offer({}, true);
    at = ends[i];
  }
  return h.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool hub = (data[0] | 0x20) == 'h';
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::vector<size_t> cuts = qxfuzz::Cuts(stream.size(), data[1], 64);
  qxfuzz::Choices choices(data[1]);
  std::set<size_t> quietAt;
  for (size_t i = 0; i < cuts.size(); ++i)
    if (choices.Chance(4) || i + 1 == cuts.size()) quietAt.insert(cuts[i]);
  std::set<size_t> lineEnds;
  for (size_t at = stream.find("\r\n"); at != std::string_view::npos; at = stream.find("\r\n", at + 1))
    lineEnds.insert(at + 2);

  // Both runs stop at every line end (the whole run goes on where the
  // lines of a reply follow its status line); the cut run also at every
  // cut.
  auto run = [&](std::set<size_t> ends, bool merge) {
    ends.insert(lineEnds.begin(), lineEnds.end());
    ends.insert(quietAt.begin(), quietAt.end());
    const std::vector<size_t> at(ends.begin(), ends.end());
    std::vector<bool> quiet(at.size());
    for (size_t i = 0; i < at.size(); ++i) quiet[i] = quietAt.count(at[i]) > 0;
    return Run(hub, stream, at, quiet, merge);
  };
  const Outcome cut = run(std::set<size_t>(cuts.begin(), cuts.end()), false);
  const Outcome whole = run({}, true);
  QX_FUZZ_CHECK(cut == whole);

  size_t at = 0;
  for (size_t i = 0; i < cut.replies.size(); ++i) {
    const std::string& reply = cut.replies[i];
    // Nothing skipped but whole lines of the reply before, none of them a
    // status line.
    QX_FUZZ_CHECK(cut.starts[i] >= at && (i > 0 || cut.starts[i] == 0));
    for (std::string_view skipped = stream.substr(at, cut.starts[i] - at); !skipped.empty();) {
      const size_t lineEnd = skipped.find("\r\n");
      QX_FUZZ_CHECK(lineEnd != std::string_view::npos);
      QX_FUZZ_CHECK(ClassifyLineStart(skipped) != LineStart::Status);
      skipped.remove_prefix(lineEnd + 2);
    }
    QX_FUZZ_CHECK(stream.substr(cut.starts[i], reply.size()) == reply);
    at = cut.starts[i] + reply.size();
  }
  return 0;
}
