// Inside the stand-in: the listeners, their accept loops, the threads
// that serve each connection, and the state that sessions share (the
// configuration, the transcripts, the sessions waiting for their second
// connection). The handlers live in broker_server.cpp and session.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/standin/account_server.h"
#include "tools/standin/config.h"
#include "tools/standin/connection.h"
#include "tools/standin/far_end.h"
#include "tools/standin/transcript.h"

namespace qxstandin {

class Session;

class Server {
 public:
  Server(Config config, FarEndFactory farEnds);
  ~Server();

  bool start(std::string& error);
  void stop();

  // Used by the handlers.
  Config snapshot() const;
  void update(const std::function<void(Config&)>& change);
  // The same for a change of the accounts or users, which the account
  // book (when there is one) then keeps.
  void updateAccounts(const std::function<void(Config&)>& change);
  // An event that belongs to no session; also on stderr, stamped, when
  // the account API prints to the console (the program).
  void note(const std::string& text);
  int stopFd() const { return stopFd_.get(); }
  SSL_CTX* tls() const { return tls_ ? tls_->get() : nullptr; }
  // The account API's and mail relay's TLS context (api.cert, else tls()).
  SSL_CTX* apiTls() const { return apiTls_ ? apiTls_->get() : tls(); }
  AccountService& accountService() { return accountService_; }
  const AccountService& accountService() const { return accountService_; }
  Ports ports() const { return ports_; }
  // Turns port tokens into the list the client gets.
  std::string portList(const std::string& tokens, bool tlsSide) const;
  std::shared_ptr<Transcript> newSessionTranscript();
  std::shared_ptr<Transcript> newBrokerTranscript();
  Transcript& events() { return events_; }
  const Transcript& events() const { return events_; }
  int nextAccountSession(const std::string& account);
  // Marks the transcript ended and writes it to the transcript folder, if any.
  void endTranscript(Transcript& t, bool broker);
  // The same with the file name's prefix ("api-" gives api-N.txt).
  void endTranscriptAs(Transcript& t, const std::string& prefix);
  std::unique_ptr<FarEnd> makeFarEnd(const SessionInfo& info) const;

  // Sessions being served (connection 1's thread runs them).
  void addLive(const std::shared_ptr<Session>& session);
  // Resets every live session's connections; the number of sessions.
  int dropSessions();
  // A log-in of account in session newer: its other sessions end.
  void endOlderSessions(const Session& newer, const std::string& account);

  void addPending(const std::shared_ptr<Session>& session);
  void removePending(const Session* session);
  std::vector<std::shared_ptr<Session>> pending() const;

  std::vector<std::shared_ptr<const Transcript>> sessions() const;
  std::vector<std::shared_ptr<const Transcript>> brokers() const;
  std::shared_ptr<const Transcript> waitTranscript(bool broker, std::size_t index,
                                                   std::chrono::milliseconds limit) const;

 private:
  enum class Role { BrokerHttp, BrokerHttps, SessionPlain, SessionTls, SecondPlain, SecondTls, Mute,
                    AccountApi, MailRelay, ProductSite };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  bool openAccountBook(std::string& error);
  void acceptLoop(int fd, Role role);
  void serve(unique_fd fd, Role role);
  void spawn(std::function<void()> work);

  const FarEndFactory farEnds_;
  unique_fd stopFd_;
  std::unique_ptr<TlsContext> tls_;
  std::unique_ptr<TlsContext> apiTls_;
  AccountService accountService_;
  Ports ports_;
  std::vector<std::pair<unique_fd, Role>> listeners_;
  unique_fd deadFd_;
  std::vector<std::thread> acceptors_;
  bool started_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Config config_;                                         // guarded by mu_
  std::vector<std::shared_ptr<Transcript>> sessions_;     // guarded by mu_
  std::vector<std::shared_ptr<Transcript>> brokers_;      // guarded by mu_
  std::map<std::string, int> accountSessions_;            // guarded by mu_
  std::vector<std::weak_ptr<Session>> pending_;           // guarded by mu_
  std::vector<std::weak_ptr<Session>> live_;              // guarded by mu_
  Transcript events_{0};

  std::mutex workersMu_;
  std::list<Worker> workers_;  // guarded by workersMu_
  bool stopping_ = false;      // guarded by workersMu_
};

// Connection handlers, each run on its own thread.
void serveBroker(Server& server, unique_fd fd, bool tls);
void serveSession(Server& server, unique_fd fd, bool tls);
void serveSecond(Server& server, unique_fd fd, bool tls);

}  // namespace qxstandin
