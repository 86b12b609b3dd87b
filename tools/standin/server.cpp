// Listeners, accept loops and worker threads of the stand-in, and the
// StandIn facade over them.
#include "tools/standin/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/standin/account_book.h"
#include "tools/standin/session.h"
#include "tools/standin/standin.h"

namespace qxstandin {

// With no factory given, every session gets an echo far end.
Server::Server(Config config, FarEndFactory farEnds)
    : farEnds_(farEnds ? std::move(farEnds) : FarEndFactory([](const SessionInfo&) { return makeEchoFarEnd(); })),
      config_(std::move(config)) {}

Server::~Server() { stop(); }

// The steps run in order: account book, eventfd, TLS contexts, listeners, then accept threads. A
// failure returns at once and leaves whatever was opened; StandIn::start calls stop to release it.
bool Server::start(std::string& error) {
  if (started_) return error = "already started", false;
  if (!openAccountBook(error)) return false;
  Config cfg = snapshot();
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stopFd_.get() < 0) return error = "eventfd failed", false;
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    tls_ = TlsContext::load(cfg.certFile, cfg.keyFile, cfg.tlsCiphers, error);
    if (!tls_) return false;
  }
  if (!cfg.api.certFile.empty() || !cfg.api.keyFile.empty()) {
    apiTls_ = TlsContext::load(cfg.api.certFile, cfg.api.keyFile, cfg.tlsCiphers, error);
    if (!apiTls_) return false;
  }
  // Each listener is described by a member pointer into Ports, so the same field gives both the
  // configured port and the slot for the one actually bound.
  struct Want {
    int Ports::*field;
    Role role;
    bool needsTls;
  } wants[] = {{&Ports::brokerHttp, Role::BrokerHttp, false},     {&Ports::brokerHttps, Role::BrokerHttps, true},
               {&Ports::sessionPlain, Role::SessionPlain, false}, {&Ports::sessionTls, Role::SessionTls, true},
               {&Ports::secondPlain, Role::SecondPlain, false},   {&Ports::secondTls, Role::SecondTls, true},
               {&Ports::mute, Role::Mute, false},
               {&Ports::accountApi, Role::AccountApi, true},      {&Ports::mailRelay, Role::MailRelay, true},
               {&Ports::productSite, Role::ProductSite, false}};
  for (const auto& w : wants) {
    // TLS roles are skipped when no context exists. The account API and mail relay may also run on
    // apiTls_ alone.
    if (w.needsTls && !tls_ && !(apiTls_ && (w.role == Role::AccountApi || w.role == Role::MailRelay))) continue;
    unique_fd fd = openListener(cfg.ports.*(w.field), true, error);
    if (fd.get() < 0) return false;
    // Records the port the socket actually has. portsText, brokerUri and the base URLs report
    // these values.
    ports_.*(w.field) = localPort(fd.get());
    listeners_.emplace_back(std::move(fd), w.role);
  }
  // The dead listener gets a port but no accept loop.
  deadFd_ = openListener(cfg.ports.dead, false, error);
  if (deadFd_.get() < 0) return false;
  ports_.dead = localPort(deadFd_.get());
  for (auto& [fd, role] : listeners_) {
    int f = fd.get();
    Role r = role;
    // The loop gets the raw descriptor. listeners_ keeps ownership until stop has joined every
    // acceptor.
    acceptors_.emplace_back([this, f, r] { acceptLoop(f, r); });
  }
  started_ = true;
  return true;
}

// Does nothing unless start opened stopFd_, so a second stop or a stop after an early failure is
// harmless.
void Server::stop() {
  if (stopFd_.get() < 0) return;
  {
    std::lock_guard<std::mutex> lock(workersMu_);
    // Set under workersMu_, so spawn refuses any worker from here on.
    stopping_ = true;
  }
  std::uint64_t one = 1;
  // The eventfd is never read, so its count stays nonzero and every accept loop's poll sees
  // POLLIN.
  if (::write(stopFd_.get(), &one, sizeof one) < 0) { /* the counter cannot overflow here */ }
  // Acceptors are joined before listeners_ closes, so no loop polls a closed descriptor.
  for (auto& t : acceptors_) t.join();
  acceptors_.clear();
  listeners_.clear();
  deadFd_.reset();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(workersMu_);
    // Workers are taken out under the lock and joined without it.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();
    live_.clear();
  }
  // Closed only after all workers have ended, since connections such as the mute one were given
  // this descriptor.
  stopFd_.reset();
  started_ = false;
}

void Server::acceptLoop(int fd, Role role) {
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    // Waits with no timeout on the listener and the stop eventfd. EINTR retries, and any other
    // poll error ends the loop.
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return;
    // Stop is checked before a new connection, so pending connections are not accepted once stop
    // has begun.
    if (p[1].revents & POLLIN) return;
    if (!(p[0].revents & POLLIN)) continue;
    unique_fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) continue;
    // Wrapped in a shared_ptr because std::function needs a copyable callable and unique_fd moves
    // only.
    auto shared = std::make_shared<unique_fd>(std::move(conn));
    spawn([this, shared, role] { serve(std::move(*shared), role); });
  }
}

void Server::serve(unique_fd fd, Role role) {
  switch (role) {
    case Role::BrokerHttp: return serveBroker(*this, std::move(fd), false);
    case Role::BrokerHttps: return serveBroker(*this, std::move(fd), true);
    case Role::SessionPlain: return serveSession(*this, std::move(fd), false);
    case Role::SessionTls: return serveSession(*this, std::move(fd), true);
    case Role::SecondPlain: return serveSecond(*this, std::move(fd), false);
    case Role::SecondTls: return serveSecond(*this, std::move(fd), true);
    case Role::AccountApi: return serveAccountApi(*this, std::move(fd), ApiListener::AccountApi);
    case Role::MailRelay: return serveAccountApi(*this, std::move(fd), ApiListener::MailRelay);
    case Role::ProductSite: return serveAccountApi(*this, std::move(fd), ApiListener::ProductSite);
    case Role::Mute: {
      Connection conn(std::move(fd), stopFd_.get());
      events_.add(0, Kind::Event, "mute listener: connection from port " + std::to_string(conn.peerPort()));
      char buf[4096];
      long n;
      // Reads and discards everything, with no timeout, until the peer closes or read fails.
      while ((n = conn.read(buf, sizeof buf, -1)) > 0) {
      }
      events_.add(0, Kind::Event, "mute listener: connection ended");
      return;
    }
  }
}

void Server::spawn(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(workersMu_);
  if (stopping_) return;
  // Finished workers are reaped on every spawn so the list does not grow. done is set only after
  // work returns, so each join here returns at once.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            }),
                            done});
}

// Returns a copy, so callers read the configuration without holding mu_.
Config Server::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

void Server::update(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(config_);
}

bool Server::openAccountBook(std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (config_.accountsFile.empty()) return true;
  // An empty string from loadAccountBook means success; the loaded book is then written straight
  // back.
  error = loadAccountBook(config_, config_.accountsFile);
  return error.empty() && writeAccountBook(config_, config_.accountsFile, error);
}

void Server::updateAccounts(const std::function<void(Config&)>& change) {
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(config_);
    // Written under the lock: two changes never write the book at once.
    if (config_.accountsFile.empty() || writeAccountBook(config_, config_.accountsFile, error)) return;
  }
  // Called outside the lock because note takes mu_ itself, and std::mutex does not allow locking
  // twice.
  note(error);
}

void Server::note(const std::string& text) {
  events_.add(0, Kind::Event, text);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the console flag is read under mu_; printing happens after it is released.
    if (!config_.api.console) return;
  }
  printStamped(text);
}

void Server::endOlderSessions(const Session& newer, const std::string& account) {
  std::vector<std::shared_ptr<Session>> older;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!config_.newLoginEndsOlder) return;
    for (const auto& w : live_)
      if (auto s = w.lock(); s && s.get() != &newer && s->loggedInAs(account)) older.push_back(s);
  }
  // Sessions are ended after mu_ is released; the newer session is excluded by address.
  for (const auto& s : older) {
    s->endForNewLogin(newer.number());
    note("a new log-in of tunnel account " + account + " (session " + std::to_string(newer.number()) +
         ") ended its session " + std::to_string(s->number()));
  }
}

std::string Server::portList(const std::string& tokens, bool tlsSide) const {
  std::string out;
  std::istringstream in(tokens);
  std::string t;
  // Known tokens become bound ports, and any other token passes through unchanged. Example:
  // "tls,second,8443" with tlsSide false gives the sessionTls port, the secondPlain port, then
  // 8443.
  while (std::getline(in, t, ',')) {
    std::string value = t;
    if (t == "tls") value = std::to_string(ports_.sessionTls);
    else if (t == "plain") value = std::to_string(ports_.sessionPlain);
    else if (t == "second") value = std::to_string(tlsSide ? ports_.secondTls : ports_.secondPlain);
    else if (t == "second-tls") value = std::to_string(ports_.secondTls);
    else if (t == "second-plain") value = std::to_string(ports_.secondPlain);
    else if (t == "dead") value = std::to_string(ports_.dead);
    else if (t == "mute") value = std::to_string(ports_.mute);
    if (!out.empty()) out += ",";
    out += value;
  }
  return out;
}

std::shared_ptr<Transcript> Server::newSessionTranscript() {
  std::lock_guard<std::mutex> lock(mu_);
  // Numbers start at 1 and follow creation order. The notify wakes waitTranscript.
  auto t = std::make_shared<Transcript>(static_cast<int>(sessions_.size()) + 1);
  sessions_.push_back(t);
  changed_.notify_all();
  return t;
}

std::shared_ptr<Transcript> Server::newBrokerTranscript() {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = std::make_shared<Transcript>(static_cast<int>(brokers_.size()) + 1);
  brokers_.push_back(t);
  changed_.notify_all();
  return t;
}

int Server::nextAccountSession(const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  // A missing account starts at 0 in the map, so its first session gets 1.
  return ++accountSessions_[account];
}

void Server::endTranscript(Transcript& t, bool broker) { endTranscriptAs(t, broker ? "broker-" : "session-"); }

void Server::endTranscriptAs(Transcript& t, const std::string& prefix) {
  std::string dir = snapshot().transcriptDir;
  // Without a transcript folder the transcript is only marked ended.
  if (dir.empty()) return t.markEnded();
  std::string path = dir + "/" + prefix + std::to_string(t.number()) + ".txt";
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << t.dump();
    if (!out) events_.add(0, Kind::Event, "cannot write " + tmp);
  }
  // Whole files only: a reader never sees half a transcript.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) events_.add(0, Kind::Event, "cannot write " + path);
  // Marked ended even when either write failed; the failure goes to events_.
  t.markEnded();
}

std::unique_ptr<FarEnd> Server::makeFarEnd(const SessionInfo& info) const { return farEnds_(info); }

void Server::addLive(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mu_);
  // Expired sessions are pruned on each add.
  live_.erase(std::remove_if(live_.begin(), live_.end(), [](const auto& w) { return w.expired(); }), live_.end());
  live_.push_back(session);
}

int Server::dropSessions() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : live_)
      if (auto s = w.lock()) sessions.push_back(s);
  }
  // Dropped outside mu_. The count is the sessions still alive when collected.
  for (const auto& s : sessions) s->drop();
  return static_cast<int>(sessions.size());
}

void Server::addPending(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back(session);
}

void Server::removePending(const Session* session) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto s = it->lock();
    // Also removes entries whose session no longer exists.
    if (!s || s.get() == session) it = pending_.erase(it);
    else ++it;
  }
}

std::vector<std::shared_ptr<Session>> Server::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& w : pending_)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<const Transcript>> Server::sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {sessions_.begin(), sessions_.end()};
}

std::vector<std::shared_ptr<const Transcript>> Server::brokers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {brokers_.begin(), brokers_.end()};
}

std::shared_ptr<const Transcript> Server::waitTranscript(bool broker, std::size_t index,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  const auto& list = broker ? brokers_ : sessions_;
  // index counts from 0. The predicate is checked before waiting and on every wake; nullptr means
  // the limit passed first.
  if (!changed_.wait_for(lock, limit, [&] { return list.size() > index; })) return nullptr;
  return list[index];
}

void printStamped(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y/%m/%d %H:%M:%S]", &local);
  std::cerr << stamp << " qx-standin: " << text << std::endl;
}

// The facade.

StandIn::StandIn(Config config, FarEndFactory farEnds)
    : server_(std::make_unique<Server>(std::move(config), std::move(farEnds))) {}

StandIn::~StandIn() { stop(); }

// A failed start is undone with stop, which releases the eventfd and listeners already opened.
bool StandIn::start(std::string& error) {
  bool ok = server_->start(error);
  if (!ok) server_->stop();
  return ok;
}

void StandIn::stop() { server_->stop(); }

Ports StandIn::ports() const { return server_->ports(); }

std::string StandIn::portsText() const {
  Ports p = server_->ports();
  std::ostringstream out;
  out << "broker_http=" << p.brokerHttp << "\nbroker_https=" << p.brokerHttps << "\nsession_plain=" << p.sessionPlain
      << "\nsession_tls=" << p.sessionTls << "\nsecond_plain=" << p.secondPlain << "\nsecond_tls=" << p.secondTls
      << "\nmute=" << p.mute << "\ndead=" << p.dead << "\n";
  out << "account_api=" << p.accountApi << "\nmail_relay=" << p.mailRelay << "\nproduct_site=" << p.productSite
      << "\n";
  return out.str();
}

std::string StandIn::brokerUri(bool https) const {
  Ports p = server_->ports();
  Config c = server_->snapshot();
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(https ? p.brokerHttps : p.brokerHttp) +
         c.brokerPath;
}

void StandIn::update(const std::function<void(Config&)>& change) { server_->update(change); }
int StandIn::dropSessions() { return server_->dropSessions(); }
Config StandIn::config() const { return server_->snapshot(); }

std::vector<std::shared_ptr<const Transcript>> StandIn::sessions() const { return server_->sessions(); }
std::shared_ptr<const Transcript> StandIn::waitForSession(std::size_t index, std::chrono::milliseconds limit) const {
  return server_->waitTranscript(false, index, limit);
}
std::vector<std::shared_ptr<const Transcript>> StandIn::brokerExchanges() const { return server_->brokers(); }
std::shared_ptr<const Transcript> StandIn::waitForBroker(std::size_t index, std::chrono::milliseconds limit) const {
  return server_->waitTranscript(true, index, limit);
}
const Transcript& StandIn::events() const { return server_->events(); }

std::string StandIn::accountApiBase() const {
  return "https://127.0.0.1:" + std::to_string(server_->ports().accountApi);
}
std::string StandIn::mailRelayBase() const { return "https://127.0.0.1:" + std::to_string(server_->ports().mailRelay); }
std::string StandIn::productSiteUrl() const {
  return "http://127.0.0.1:" + std::to_string(server_->ports().productSite);
}
std::vector<std::shared_ptr<const Transcript>> StandIn::apiExchanges() const {
  return server_->accountService().transcripts();
}
std::shared_ptr<const Transcript> StandIn::waitForApi(std::size_t index, std::chrono::milliseconds limit) const {
  return server_->accountService().waitTranscript(index, limit);
}
std::vector<RelayedMail> StandIn::relayedMails() const { return server_->accountService().mails(); }

}  // namespace qxstandin
