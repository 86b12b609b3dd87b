// One exchange of the account API, mail relay or product site: read the
// request, check what the client must send, act on the users, answer
// (through the fault switches), close.
#include "tools/standin/account_server.h"

#include <iostream>

#include "tools/standin/account_wire.h"
#include "tools/standin/broker_wire.h"
#include "tools/standin/control_wire.h"
#include "tools/standin/server.h"
#include "tools/standin/standin_limits.h"

namespace qxstandin {

// Transcript numbers start at 1 and follow the order of arrival; the notify wakes waitTranscript
// callers.
std::shared_ptr<Transcript> AccountService::newTranscript() {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = std::make_shared<Transcript>(static_cast<int>(transcripts_.size()) + 1);
  transcripts_.push_back(t);
  changed_.notify_all();
  return t;
}

// Returns a copy of the list taken under the lock, so callers can walk it while new connections
// add more.
std::vector<std::shared_ptr<const Transcript>> AccountService::transcripts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {transcripts_.begin(), transcripts_.end()};
}

// index is zero-based: it waits up to limit for the index-th transcript and gives nullptr on
// timeout.
std::shared_ptr<const Transcript> AccountService::waitTranscript(std::size_t index,
                                                                 std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return transcripts_.size() > index; })) return nullptr;
  return transcripts_[index];
}

void AccountService::addMail(RelayedMail mail) {
  std::lock_guard<std::mutex> lock(mu_);
  mails_.push_back(std::move(mail));
}

std::vector<RelayedMail> AccountService::mails() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mails_;
}

std::string AccountService::addSignup(PendingSignup signup) {
  // The session ID is drawn before taking the lock; the same ID drawn a second time would replace
  // the earlier sign-up.
  std::string session = randomHex(12);
  std::lock_guard<std::mutex> lock(mu_);
  signups_[session] = std::move(signup);
  return session;
}

// Returns a copy, so the caller holds no lock and nothing inside the map while checking it.
std::optional<PendingSignup> AccountService::signup(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = signups_.find(session);
  if (it == signups_.end()) return std::nullopt;
  return it->second;
}

void AccountService::removeSignup(const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  signups_.erase(session);
}

namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kAgent = "DMWM";
constexpr const char* kSignupPath = "/vq/vanq/api/signup.jsp";

// A status of 0 marks a request that refuse has already answered and closed; serve sends nothing
// more for it.
struct Reply {
  Reply(int s, std::string b, bool login, std::string type = {})
      : status(s), body(std::move(b)), loginReply(login), contentType(std::move(type)) {}
  int status = 200;
  std::string body;
  bool loginReply = false;  // the body holds a tunnel password
  std::string contentType;  // empty: text/plain
};

// Escapes the four characters that matter in HTML text and attributes, for example a<b gives
// a&lt;b.
std::string htmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Header names match regardless of case and the first match wins; nullptr when the header is
// absent.
const std::string* header(const HttpRequest& req, const char* name) {
  for (const auto& h : req.headers)
    if (h.first.size() == std::string_view(name).size() &&
        std::equal(h.first.begin(), h.first.end(), name,
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      return &h.second;
  return nullptr;
}

// An absent field and an empty one both give "".
std::string field(const std::vector<FormField>& fields, const char* name) {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

std::string ownBroker(const Server& server, const Config& cfg) {
  Ports p = server.ports();
  bool tls = p.brokerHttps != 0;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? p.brokerHttps : p.brokerHttp) +
         cfg.brokerPath;
}

// Upper case is refused, not folded, and so is a hyphen at either end.
bool validNodeName(const std::string& name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// exceptMail lets a user keep or repeat their own current name.
bool nodeNameTaken(const Config& cfg, const std::string& name, const std::string& exceptMail) {
  for (const auto& [mail, u] : cfg.api.users)
    if (u.vqhost == name && mail != exceptMail) return true;
  return false;
}

// A node name for a new user: the mail's local part in lower case,
// letters and digits only, numbered when taken.
std::string freshNodeName(const Config& cfg, const std::string& mail) {
  // For example "John.Smith@x" gives "johnsmith", then "johnsmith-2", "johnsmith-3" and so on
  // while taken; "@x" gives "node". The base is cut to 50 characters so a numbered suffix still
  // fits within validNodeName's 63.
  std::string base;
  for (char c : mail.substr(0, mail.find('@'))) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) base += l;
  }
  if (base.empty()) base = "node";
  base = base.substr(0, 50);
  std::string name = base;
  for (int n = 2; nodeNameTaken(cfg, name, ""); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Serves one connection. cfg_ is a copy of the configuration taken at construction, so account
// changes made through updateAccounts are not seen by the rest of this exchange, and t_ is
// registered before anything is read.
class Exchange {
 public:
  Exchange(Server& server, unique_fd fd, ApiListener listener)
      : server_(server), conn_(std::move(fd), server.stopFd()), listener_(listener),
        t_(server.accountService().newTranscript()), cfg_(server.snapshot()) {}

  // finish runs after every path through serve, so every transcript ends with "closed".
  void run() {
    serve();
    finish();
  }

 private:
  void serve();
  bool readRequest();
  void refuse(int status, const std::string& why);
  std::string checkAgent(bool post) const;
  Reply route();
  Reply login();
  Reply change(const std::string& what);
  Reply mailCheck();
  Reply confirm();
  Reply relay();
  Reply version();
  std::string sitePage() const;
  static std::string supportPage();
  const ApiFaults& faultsFor(const std::string& mail) const;
  void answer(const Reply& reply, const ApiFaults& faults);
  void finish();

  Server& server_;
  Connection conn_;
  ApiListener listener_;
  std::shared_ptr<Transcript> t_;
  Config cfg_;
  HttpRequest req_;
  std::string path_, query_;
  std::vector<FormField> fields_;
  std::string user_;  // the mail_addr of the request, for per-user faults
};

const char* listenerName(ApiListener l) {
  switch (l) {
    case ApiListener::AccountApi: return "account API";
    case ApiListener::MailRelay: return "mail relay";
    case ApiListener::ProductSite: return "product site";
  }
  return "?";
}

void Exchange::serve() {
  // The account API and mail relay speak TLS; the product site speaks plain HTTP.
  bool tls = listener_ != ApiListener::ProductSite;
  t_->add(0, Kind::Event, std::string(listenerName(listener_)) + (tls ? " https" : " http") +
                              " connection from port " + std::to_string(conn_.peerPort()));
  if (tls) {
    std::string err;
    if (!conn_.acceptTls(server_.apiTls(), limits::kTlsHandshakeTimeoutMs, err)) {
      t_->add(0, Kind::Event, "handshake failed: " + err);
      conn_.close(false);
      return;
    }
  }
  if (!readRequest()) return;
  // For example "/a?x=1" gives path "/a" and query "x=1"; the query and the body reach the
  // transcript only through redactForm.
  auto q = req_.target.find('?');
  path_ = req_.target.substr(0, q);
  query_ = q == std::string::npos ? std::string() : req_.target.substr(q + 1);
  t_->add(0, Kind::Command, req_.method + " " + path_ + (q == std::string::npos ? "" : "?" + redactForm(query_)) + " " +
                                req_.version);
  for (const auto& h : req_.headers) t_->add(0, Kind::Command, h.first + ": " + h.second);
  if (!req_.body.empty()) t_->add(0, Kind::Command, "body: " + visible(redactForm(req_.body)));

  // The product site's pages are for people, whatever their browser: its
  // home page and the support page the About dialog links to.
  if (listener_ == ApiListener::ProductSite && req_.method == "GET" && (path_ == "/" || path_ == "/support_en.jsp"))
    return answer(Reply{200, path_ == "/" ? sitePage() : supportPage(), false, "text/html; charset=utf-8"}, ApiFaults{});
  std::string fault = checkAgent(req_.method == "POST");
  if (!fault.empty()) return refuse(400, fault);
  // A POST's form comes from its body, any other method's from the query string.
  std::string formError = parseForm(req_.method == "POST" ? req_.body : query_, fields_);
  if (!formError.empty()) return refuse(400, formError);
  user_ = field(fields_, "mail_addr");
  Reply reply = route();
  if (reply.status == 0) return;  // refused already
  // Faults are chosen by the form's mail_addr; relay resets user_ to the sender first.
  answer(reply, faultsFor(user_));
}

// Parses before each read, so data that already holds a request is never read past. Every read
// gets only the time left until one deadline for the whole request, and once it has passed the
// loop acts as if a read timed out.
bool Exchange::readRequest() {
  std::string data, error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits::kBrokerRequestTimeoutMs);
  char buf[4096];
  while (true) {
    ParseStatus st = parseHttpRequest(data, req_, error);
    if (st == ParseStatus::Complete) return true;
    if (st == ParseStatus::Bad) {
      refuse(400, error);
      return false;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    long n = left > 0 ? conn_.read(buf, sizeof buf, static_cast<int>(left)) : Connection::kTimeout;
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A client that hangs up before sending anything (say, having refused
    // the certificate) is no fault; a request cut short is.
    bool nothing = data.empty() && n != Connection::kTimeout;
    t_->add(0, nothing ? Kind::Event : Kind::Violation,
            nothing ? std::string("connection ended before a request")
                    : std::string("request incomplete: ") +
                          (n == Connection::kTimeout ? "timed out" : "connection ended") + " after " +
                          std::to_string(data.size()) + " bytes");
    conn_.close(true);
    return false;
  }
}

// Answers with the reason as a plain-text body and closes; callers then return a status-0 Reply so
// serve sends nothing more.
void Exchange::refuse(int status, const std::string& why) {
  t_->add(0, Kind::Violation, why);
  std::string body = why + "\n";
  t_->add(0, Kind::Reply, std::to_string(status) + " " + visible(body));
  conn_.write(apiReplyHead(status, body.size(), false, "") + body);
  conn_.close(true);
}

// Both values must match exactly and with the same case; Content-Type is checked for POST only.
std::string Exchange::checkAgent(bool post) const {
  const std::string* agent = header(req_, "User-Agent");
  if (!agent) return "missing header User-Agent";
  if (*agent != kAgent) return "User-Agent: " + *agent + " instead of " + kAgent;
  if (post) {
    const std::string* type = header(req_, "Content-Type");
    if (!type) return "missing header Content-Type";
    if (*type != kFormType) return "Content-Type: " + *type + " instead of " + kFormType;
  }
  return {};
}

// methodIs refuses a wrong method itself, so each caller only turns false into a status-0 Reply.
// Each listener has its own pages; for example "/vq/vanq/api/chpass.jsp" on the account API
// reaches change("chpass").
Reply Exchange::route() {
  auto methodIs = [&](const char* m) {
    if (req_.method == m) return true;
    refuse(405, "method " + req_.method + " instead of " + m + " for " + path_);
    return false;
  };
  auto notFound = [&] {
    refuse(404, "no such page: " + path_);
    return Reply{0, {}, false};
  };
  switch (listener_) {
    case ApiListener::ProductSite:
      if (path_ != "/winmobile/version.txt") return notFound();
      return methodIs("GET") ? version() : Reply{0, {}, false};
    case ApiListener::MailRelay:
      if (path_ != "/dovemark/sendmail.php") return notFound();
      return methodIs("POST") ? relay() : Reply{0, {}, false};
    case ApiListener::AccountApi: break;
  }
  if (path_ == "/vq/vanq/api/getqgid.jsp") return methodIs("GET") ? login() : Reply{0, {}, false};
  static const char* const kChanges[] = {"chnode", "chpass", "chloc"};
  for (const char* c : kChanges)
    if (path_ == std::string("/vq/vanq/api/") + c + ".jsp") return methodIs("POST") ? change(c) : Reply{0, {}, false};
  if (path_ == "/vq/vanq/api/mchk.jsp") return methodIs("POST") ? mailCheck() : Reply{0, {}, false};
  if (path_ == kSignupPath) return methodIs("POST") ? confirm() : Reply{0, {}, false};
  return notFound();
}

Reply Exchange::login() {
  std::string fault = checkFieldNames(fields_, {"mail_addr", "password", "suffix"});
  if (fault.empty() && field(fields_, "suffix") != "wm") fault = "suffix is not wm";
  // The comma runs refuse, then yields the status-0 Reply.
  if (!fault.empty()) return refuse(400, fault), Reply{0, {}, false};
  auto it = cfg_.api.users.find(user_);
  // An unknown address and a wrong password give the same reply to the client; only the transcript
  // and the console say which it was.
  if (it == cfg_.api.users.end() || !passwordMatches(it->second, field(fields_, "password"))) {
    t_->add(0, Kind::Event, it == cfg_.api.users.end() ? "unknown user" : "wrong password");
    // The node says only "Unauthorized account."; the console says which
    // of the two it was (never the password given).
    server_.note("log-in of " + visible(user_) + " refused: " +
                 (it == cfg_.api.users.end() ? "unknown address" : "wrong password"));
    return Reply{200, "result=ng\r\nreason=unauthorized\r\n", false};
  }
  const ApiUser& u = it->second;
  t_->setAccount(u.qgid);
  auto account = cfg_.accounts.find(u.qgid);
  // A user whose tunnel account is missing still logs in, with an empty tunnel password.
  std::string tunnelPassword = account == cfg_.accounts.end() ? std::string() : account->second.password;
  t_->add(0, Kind::Event, "log-in of " + user_ + " to tunnel account " + u.qgid);
  // loginReply marks the body as holding the tunnel password, so answer redacts it in the
  // transcript.
  return Reply{200,
               accountReplyBody(u.qgid, tunnelPassword, u.vqhost, u.brk.empty() ? ownBroker(server_, cfg_) : u.brk,
                                faultsFor(user_)),
               true};
}

Reply Exchange::change(const std::string& what) {
  std::string fault;
  const char* passField = "password";
  if (what == "chnode") {
    fault = checkFieldNames(fields_, {"mail_addr", "password", "vqhost", "suffix"});
  } else if (what == "chpass") {
    fault = checkFieldNames(fields_, {"mail_addr", "cur_pass", "new_pass", "suffix"});
    // chpass checks the current password in cur_pass; chnode and chloc check the field password.
    passField = "cur_pass";
  } else {
    fault = checkFieldNames(fields_, {"mail_addr", "password", "suffix", "location", "redirect"});
  }
  if (fault.empty() && field(fields_, "suffix") != "wm") fault = "suffix is not wm";
  if (!fault.empty()) return refuse(400, fault), Reply{0, {}, false};
  auto it = cfg_.api.users.find(user_);
  // Failures here are still status 200: the first line carries the error code and the second the
  // reason.
  if (it == cfg_.api.users.end() || !passwordMatches(it->second, field(fields_, passField)))
    return Reply{200, "err-auth\r\nwrong mail address or password", false};
  std::string result;
  if (what == "chnode") {
    std::string name = field(fields_, "vqhost");
    if (!validNodeName(name)) return Reply{200, "err-name\r\nnode names are 1-63 of a-z, 0-9 and -", false};
    if (nodeNameTaken(cfg_, name, user_)) return Reply{200, "err-taken\r\nthis node name is taken", false};
    // The change goes to the server's configuration, not to cfg_; the name checks above used the
    // snapshot.
    server_.updateAccounts([&](Config& c) { c.api.user(user_).vqhost = name; });
    result = "node name of " + user_ + " is now " + name;
  } else if (what == "chpass") {
    std::string next = field(fields_, "new_pass");
    // Limits count bytes, not characters: 6 through 30.
    if (next.size() < 6 || next.size() > 30) return Reply{200, "err-password\r\npasswords have 6-30 characters", false};
    server_.updateAccounts([&](Config& c) {
      c.api.user(user_).password = next;
      c.api.user(user_).passwordHash.clear();
    });
    result = "password of " + user_ + " changed";
  } else {
    std::string location = field(fields_, "location"), redirect = field(fields_, "redirect");
    if (location.empty()) return Reply{200, "err-location\r\nno region code", false};
    server_.updateAccounts([&](Config& c) {
      ApiUser& u = c.api.user(user_);
      u.location = location;
      u.redirect = redirect;
    });
    result = "region of " + user_ + " is now " + location + ", redirect " + redirect;
  }
  t_->add(0, Kind::Event, result);
  return Reply{200, "ok", false};
}

Reply Exchange::mailCheck() {
  std::string fault = checkFieldNames(fields_, {"mail_addr", "suffix", "location", "lang", "redirect"});
  if (fault.empty() && field(fields_, "suffix") != "wm") fault = "suffix is not wm";
  if (!fault.empty()) return refuse(400, fault), Reply{0, {}, false};
  auto at = user_.find('@');
  // Needs an '@' that is neither first nor last: "a@b" passes, "@b" and "a@" do not.
  if (at == std::string::npos || at == 0 || at + 1 == user_.size())
    return Reply{200, "err-mail\r\nnot a mail address", false};
  if (cfg_.api.users.count(user_)) return Reply{200, "err-exists\r\nthis mail address is registered already", false};
  PendingSignup s{user_, randomHex(8), field(fields_, "location"), field(fields_, "lang"), field(fields_, "redirect"),
                  std::chrono::steady_clock::now()};
  std::string key = s.key;
  // The reply carries only the URL with the session; the key reaches the transcript and, when
  // console is set, stderr, and must be copied from there.
  std::string session = server_.accountService().addSignup(std::move(s));
  // The sign-up mail: here the key goes to the transcript and the console.
  std::string mail = "mail to " + user_ + ": sign-up key " + key;
  t_->add(0, Kind::Event, mail);
  if (cfg_.api.console) std::cerr << "qx-standin: " << mail << "\n" << std::flush;
  return Reply{200,
               "https://127.0.0.1:" + std::to_string(server_.ports().accountApi) + kSignupPath + "?s=" + session,
               false};
}

Reply Exchange::confirm() {
  std::string fault = checkFieldNames(fields_, {"mail_addr", "password", "mail_key", "suffix"});
  if (fault.empty() && field(fields_, "suffix") != "wm") fault = "suffix is not wm";
  if (!fault.empty()) return refuse(400, fault), Reply{0, {}, false};
  // The session is read only when the query starts with "s="; anything else looks up "" and is
  // refused as no such sign-up.
  std::string session = query_.rfind("s=", 0) == 0 ? query_.substr(2) : std::string();
  // As with a refused log-in, the console says why (never the key or the
  // password given): the wizard shows only the reply's first line.
  auto refused = [&](const std::string& code, const std::string& why) {
    server_.note("sign-up of " + visible(user_) + " refused: " + why);
    return Reply{200, code + "\r\n" + why, false};
  };
  auto pending = server_.accountService().signup(session);
  if (!pending) return refused("session-expire", "no such sign-up");
  auto age = std::chrono::steady_clock::now() - pending->created;
  // An expired sign-up is removed at once, so retrying the same session then gives "no such
  // sign-up".
  if (age > std::chrono::seconds(cfg_.api.signupLifetimeSec)) {
    server_.accountService().removeSignup(session);
    return refused("session-expire", "the sign-up key has expired");
  }
  if (pending->mail != user_ || pending->key != field(fields_, "mail_key"))
    return refused("err-key", "wrong mail address or sign-up key");
  std::string password = field(fields_, "password");
  if (password.size() < 6 || password.size() > 30) return refused("err-password", "passwords have 6-30 characters");
  std::string account, node;
  bool exists = false;
  // Checks again inside the update, because another exchange may have created this user since cfg_
  // was copied.
  server_.updateAccounts([&](Config& c) {
    if (c.api.users.count(user_)) {
      exists = true;
      return;
    }
    // Starts at the number of accounts plus one and counts up past taken names; with node-1 and
    // node-3 present, node-3 is taken and node-4 is chosen.
    int n = static_cast<int>(c.accounts.size()) + 1;
    while (c.accounts.count("node-" + std::to_string(n))) ++n;
    account = "node-" + std::to_string(n);
    Account& a = c.account(account);
    a.password = randomHex(12);
    a.ipAddr = c.api.signupIpAddr;
    node = freshNodeName(c, user_);
    ApiUser& u = c.api.user(user_);
    u.password = password;
    u.qgid = account;
    u.vqhost = node;
    u.location = pending->location;
    u.redirect = pending->redirect;
  });
  // The sign-up is removed on success and also when the address turned out to be taken, so a key
  // works only once.
  server_.accountService().removeSignup(session);
  if (exists) return Reply{200, "err-exists\r\nthis mail address is registered already", false};
  t_->add(0, Kind::Event, "user " + user_ + " created with tunnel account " + account + ", node " + node);
  return Reply{200, "ok", false};
}

Reply Exchange::relay() {
  std::string fault = checkFieldNames(fields_, {"to", "from", "body"});
  if (!fault.empty()) return refuse(400, fault), Reply{0, {}, false};
  RelayedMail m{field(fields_, "to"), field(fields_, "from"), field(fields_, "body")};
  // Mail relay requests have no mail_addr, so per-user faults follow the sender instead.
  user_ = m.from;
  t_->add(0, Kind::Event, "mail from " + m.from + " to " + m.to + ", " + std::to_string(m.body.size()) + " bytes");
  // Nothing is really sent: the console shows the mail in its place, on
  // one line (its line breaks as blanks). The form holds no password.
  std::string text;
  // Each run of CR and LF becomes one blank and trailing blanks are dropped; "a\r\nb\r\n" becomes
  // "a b".
  for (char c : m.body) {
    if (c != '\r' && c != '\n') text += c;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  server_.note("mail from " + visible(m.from) + " to " + visible(m.to) + ": " + visible(text));
  server_.accountService().addMail(std::move(m));
  return Reply{200, "ok", false};
}

Reply Exchange::version() {
  // The version file is a fixed reply from the configuration, and the request may carry nothing.
  if (!req_.body.empty() || !query_.empty()) return refuse(400, "the version request carries data"), Reply{0, {}, false};
  return Reply{cfg_.api.versionStatus, cfg_.api.versionText, false};
}

// The product site's home page: where the phone's "Access this URL from
// your PC" leads. The real site lets owners find their node; this one
// names the addresses that reach the node through the tunnel.
std::string Exchange::sitePage() const {
  std::string links;
  for (const auto& [text, url] : cfg_.api.siteLinks)
    links += "<li>" + htmlText(text) + ": <a href=\"" + htmlText(url) + "\">" + htmlText(url) + "</a></li>\n";
  if (links.empty()) links = "<li>no address reaches a node from this machine (the stand-in has no forwards)</li>\n";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Dovemark</title></head><body>\n"
         "<h1>Dovemark</h1>\n<p>The node service's product site, played by the stand-in on this machine.</p>\n"
         "<p>Your node, through the tunnel (log in with the mail address and password of your account):</p>\n<ul>\n" +
         links + "</ul>\n</body></html>\n";
}

// The support page: here it says where this demo's own help is.
std::string Exchange::supportPage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Dovemark support</title></head><body>\n"
         "<h1>Dovemark support</h1>\n<p>The node service's product site, played by the stand-in on this machine, "
         "has no support desk. The project's README explains the demo; the run folder's dovemark.log and "
         "standin.log say what happened.</p>\n</body></html>\n";
}

// An unknown address, or a user without faults of their own, gets the global switches.
const ApiFaults& Exchange::faultsFor(const std::string& mail) const {
  auto it = cfg_.api.users.find(mail);
  if (it != cfg_.api.users.end() && it->second.faults) return *it->second.faults;
  return cfg_.api.faults;
}

void Exchange::answer(const Reply& reply, const ApiFaults& f) {
  int status = reply.status;
  std::string body = reply.body;
  // Any of the three switches replaces the status with f.status, so a body override alone still
  // answers 200.
  if (f.status != 200 || !f.body.empty() || f.emptyBody) {
    status = f.status;
    if (!f.body.empty()) body = f.body;
    if (f.emptyBody) body.clear();
  }
  // replyEnd is appended after any override, so it reaches the overridden body too.
  body += f.replyEnd;
  std::string shown = reply.loginReply ? redactAccountReply(body) : body;
  // Reads and drops input until the read returns no data, then closes without writing anything.
  if (f.action == "silence") {
    t_->add(0, Kind::Event, "silence instead of the reply");
    char buf[1024];
    while (conn_.read(buf, sizeof buf, -1) > 0) {
    }
    conn_.close(false);
    return;
  }
  if (f.action == "close") {
    t_->add(0, Kind::Event, "closed instead of the reply");
    conn_.close(true);
    return;
  }
  std::string head = apiReplyHead(status, body.size(), f.chunked, f.extraHeader, reply.contentType);
  // The transcript shows at most the first 600 characters of the body (redacted for log-ins) plus
  // its full size.
  t_->add(0, Kind::Reply, std::to_string(status) + (f.chunked ? " chunked " : " ") + visible(shown.substr(0, 600)) +
                              (shown.size() > 600 ? "... (" + std::to_string(shown.size()) + " bytes)" : ""));
  // chunkBody with 7 splits the body into small chunks whenever chunked is set.
  std::string wire = f.chunked ? chunkBody(body, 7) : body;
  if (f.action == "close-mid-body") {
    // Half of the encoded body, after the complete head: a 100-byte body sends its first 50 bytes.
    conn_.write(head + wire.substr(0, wire.size() / 2));
    t_->add(0, Kind::Event, "closed in the middle of the body");
    conn_.close(true);
    return;
  }
  if (!conn_.write(head + wire)) t_->add(0, Kind::Event, "write failed");
  conn_.close(true);
}

void Exchange::finish() {
  t_->add(0, Kind::Event, "closed");
  // The transcript is closed out with the "api-" prefix.
  server_.endTranscriptAs(*t_, "api-");
}

}  // namespace

// Runs the whole exchange on the calling thread and returns once the connection is closed.
void serveAccountApi(Server& server, unique_fd fd, ApiListener listener) {
  Exchange(server, std::move(fd), listener).run();
}

}  // namespace qxstandin
