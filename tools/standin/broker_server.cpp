// One broker exchange: read the client's POST, check it, answer with the
// server's address and ports (or an error number), close.
#include <chrono>

#include "tools/standin/broker_wire.h"
#include "tools/standin/control_wire.h"
#include "tools/standin/server.h"
#include "tools/standin/standin_limits.h"

namespace qxstandin {
namespace {

// Caps transcript entries at 600 bytes of text and then notes the full length.
std::string shortVisible(const std::string& text) {
  if (text.size() <= 600) return visible(text);
  return visible(text.substr(0, 600)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Without trickling the reply goes out in one write; otherwise it is written in brokerTrickleBytes
// pieces with brokerTrickleMs pauses between them, e.g. 1000 bytes at 300 make four writes and
// three pauses.
void send(Connection& conn, Transcript& t, const std::string& reply, const Faults& f) {
  if (f.brokerTrickleBytes == 0) {
    if (!conn.write(reply)) t.add(0, Kind::Event, "write failed");
    return;
  }
  for (std::size_t at = 0; at < reply.size(); at += f.brokerTrickleBytes) {
    // A failed pause ends sending without a transcript entry.
    if (at > 0 && !conn.pause(f.brokerTrickleMs)) return;
    std::size_t n = std::min(f.brokerTrickleBytes, reply.size() - at);
    if (!conn.write(reply.data() + at, n)) {
      t.add(0, Kind::Event, "write failed while trickling");
      return;
    }
  }
}

}  // namespace

// The configuration is snapshotted once, so changes made during the exchange do not affect it.
void serveBroker(Server& server, unique_fd fd, bool tls) {
  Connection conn(std::move(fd), server.stopFd());
  auto t = server.newBrokerTranscript();
  t->add(0, Kind::Event, std::string(tls ? "https" : "http") + " connection from port " + std::to_string(conn.peerPort()));
  Config cfg = server.snapshot();
  auto finish = [&](bool closeNotify) {
    conn.close(closeNotify);
    t->add(0, Kind::Event, tls ? (closeNotify ? "closed with close-notify" : "closed without close-notify") : "closed");
    server.endTranscript(*t, true);
  };
  // A failed handshake bypasses finish, so its transcript has no "closed" entry and no
  // close-notify is sent.
  if (tls) {
    std::string err;
    if (!conn.acceptTls(server.tls(), limits::kTlsHandshakeTimeoutMs, err)) {
      t->add(0, Kind::Event, err);
      conn.close(false);
      server.endTranscript(*t, true);
      return;
    }
  }
  // Every refusal is logged as a violation, answered with its reason as text and closed with
  // close-notify.
  auto refuse = [&](int status, const std::string& why) {
    t->add(0, Kind::Violation, why);
    std::string reply = httpResponse(status, why + "\n");
    t->add(0, Kind::Reply, shortVisible(reply));
    conn.write(reply);
    finish(true);
  };

  std::string data;
  HttpRequest req;
  std::string error;
  // The deadline covers the whole request, not each read, so a slow sender still times out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits::kBrokerRequestTimeoutMs);
  char buf[4096];
  while (true) {
    // Parsing runs before each read, so the buffered bytes are re-examined after every append.
    ParseStatus st = parseHttpRequest(data, req, error);
    if (st == ParseStatus::Bad) return refuse(400, error);
    if (st == ParseStatus::Complete) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    long n = left > 0 ? conn.read(buf, sizeof buf, static_cast<int>(left)) : Connection::kTimeout;
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    t->add(0, Kind::Violation,
           std::string("request incomplete: ") + (n == Connection::kTimeout ? "timed out" : "connection ended") + " after " +
               std::to_string(data.size()) + " bytes");
    return finish(true);
  }
  t->add(0, Kind::Command, req.method + " " + req.target + " " + req.version);
  for (const auto& h : req.headers) t->add(0, Kind::Command, h.first + ": " + h.second);
  t->add(0, Kind::Command, "body: " + redactBrokerBody(req.body));

  int status = 400;
  // checkBrokerRequest may set status to a code other than 400 for its refusal.
  std::string fault = checkBrokerRequest(req, cfg.brokerPath, cfg.brokerHost, cfg.strict, status);
  if (!fault.empty()) return refuse(status, fault);
  BrokerForm form;
  fault = parseBrokerBody(req.body, form);
  if (!fault.empty()) return refuse(400, fault);
  t->setAccount(form.account);
  t->add(0, Kind::Event, std::string(form.hub ? "hub" : "ppp") + " request for account " + form.account);

  auto it = cfg.accounts.find(form.account);
  // Per-account faults replace the global ones only when the account exists and has them.
  const Faults& f = (it != cfg.accounts.end() && it->second.faults) ? *it->second.faults : cfg.faults;
  std::string body;
  // Only the padding line uses this ending; the reply builders choose their own.
  const char* eol = form.hub ? "\n" : "\r\n";
  // Status and error faults come before the password check, so they apply even to unknown
  // accounts; a non-200 status is sent with an empty body.
  if (f.brokerHttpStatus != 200) {
    t->add(0, Kind::Event, "answering HTTP status " + std::to_string(f.brokerHttpStatus));
  } else if (f.brokerError != 0) {
    t->add(0, Kind::Event, "answering error " + std::to_string(f.brokerError));
    body = brokerErrorReply(f.brokerError);
  } else if (it == cfg.accounts.end() || it->second.password != form.password) {
    t->add(0, Kind::Event, it == cfg.accounts.end() ? "unknown account" : "wrong password");
    body = brokerErrorReply(cfg.brokerAuthError);
  } else {
    t->add(0, Kind::Event, "password ok");
    if (f.brokerPadBytes > 0) body = "broker.padding=" + std::string(f.brokerPadBytes, 'x') + eol;
    std::string ports = server.portList(f.brokerPorts, true);
    body += form.hub ? hubBrokerReply("1", cfg.serverAddress, ports) : pppBrokerReply("qx-standin", cfg.serverAddress, ports);
  }
  std::string reply = httpResponse(f.brokerHttpStatus, body);
  t->add(0, Kind::Reply, shortVisible(reply));
  send(conn, *t, reply, f);
  finish(f.brokerCloseNotify);
}

}  // namespace qxstandin
