// The stand-in's account web API (HTTPS), mail relay (HTTPS) and product
// site (HTTP), and the state they keep while running: pending sign-ups,
// relayed mails and one transcript per exchange. Users and their changes
// live in the configuration (Config::api), so tests read them there.
//
//   GET  /vq/vanq/api/getqgid.jsp?mail_addr=&password=&suffix=wm   log-in
//   POST /vq/vanq/api/chnode.jsp  mail_addr, password, vqhost, suffix
//   POST /vq/vanq/api/chpass.jsp  mail_addr, cur_pass, new_pass, suffix
//   POST /vq/vanq/api/chloc.jsp   mail_addr, password, suffix, location, redirect
//   POST /vq/vanq/api/mchk.jsp    mail_addr, suffix, location, lang, redirect
//   POST <confirmation URL>       mail_addr, password, mail_key, suffix
//   POST /dovemark/sendmail.php   to, from, body        (mail relay)
//   GET  /winmobile/version.txt                        (product site)
//
// Account requests must carry the user agent "DMWM", and POSTs the form
// content type; the fields must come in the order above. Changes answer
// "ok" or "err-WHAT\r\nreason". The mail check answers the confirmation
// URL (https, on the account API itself) and, in place of a mail, writes
// the sign-up key to its transcript (and to stderr with api.console).
// Transcripts never hold a password, a tunnel password or a sign-up key
// from a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/standin/connection.h"
#include "tools/standin/transcript.h"

namespace qxstandin {

class Server;

struct RelayedMail {
  std::string to, from, body;  // decoded form fields
};

struct PendingSignup {
  std::string mail, key, location, lang, redirect;
  std::chrono::steady_clock::time_point created;
};

class AccountService {
 public:
  std::shared_ptr<Transcript> newTranscript();
  std::vector<std::shared_ptr<const Transcript>> transcripts() const;
  std::shared_ptr<const Transcript> waitTranscript(std::size_t index, std::chrono::milliseconds limit) const;

  void addMail(RelayedMail mail);
  std::vector<RelayedMail> mails() const;

  // A new sign-up under a fresh session id.
  std::string addSignup(PendingSignup signup);
  std::optional<PendingSignup> signup(const std::string& session) const;
  void removeSignup(const std::string& session);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Transcript>> transcripts_;  // guarded by mu_
  std::vector<RelayedMail> mails_;                        // guarded by mu_
  std::map<std::string, PendingSignup> signups_;          // guarded by mu_, by session id
};

enum class ApiListener { AccountApi, MailRelay, ProductSite };

// One exchange on one of the three listeners, run on its own thread.
void serveAccountApi(Server& server, unique_fd fd, ApiListener listener);

}  // namespace qxstandin
