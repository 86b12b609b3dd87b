// The pages the program writes into the served folders:
//
//   pubi  index.html           start page, from appFolder "index.html.base",
//                              written when no start page exists, and
//                              again when the program's own page names
//                              what is no longer so (own_page.h); a page
//                              the owner wrote or edited is kept
//   MySt  login.html           login page, from "login.html.base", always
//   pubi  photos/photos.xml    RSS feed of the photos folder, always
//   pubi  photos/photos.html   photo gallery, always
//   pubi  location.html        from "location.html.base", at each GPS fix
//   pubi  gps.xml              the last GPS fix, at each GPS fix
//
// The three templates ship in app/res/program/ with the program's
// pictures, which an install copies into the program folder.
// Every value that goes into a page is escaped for HTML or XML (text that
// is not UTF-8 or holds control characters is mended first); template
// fields are replaced in one pass, so a value is never read as a field.
// Each page's folder is reached from the device root one real folder at
// a time without following a link: a link on the way is said in the log
// and nothing is written (nor a folder's names listed) where it leads.
// Each file is written whole under a dot-prefixed temporary name in its
// folder and renamed into place, so the server never serves half a page;
// the start page is published only if no page took its name meanwhile,
// and replaces only the program's own page. In the start page's template
// a part between "<!--if FIELD-->" and "<!--end if-->" is left out when
// the field's value is empty ("The public website<!--if %%NAME--> of
// %%NAME<!--end if-->, served ...").
// A page whose folder the profile leaves empty is refused (Failed), and
// an empty appFolder has no templates: nothing is ever read from or
// written to the process's working folder.
// Numbers and dates do not depend on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/phone/profile_record.h"
#include "platform/fs/phone_fs.h"

namespace dovemark::phone {

// The largest template read (bytes); a larger one is refused.
inline constexpr std::size_t kMaxTemplateSize = 256 * 1024;
// The largest start page judged (bytes): a larger one is more than the
// program writes from a template, and the owner's.
inline constexpr std::size_t kMaxPageSize = 4 * kMaxTemplateSize;

struct PageContext {
  const platform::fs::PhoneFs* fs = nullptr;
  std::string appFolder;                 // phone path of the program folder, with its trailing "\"
  const ProfileRecord* profile = nullptr;
  std::string nodeDomain = "quexway.example.net";
  std::string productSiteUrl = "http://www.dovemark.example.com";  // no trailing slash
  std::string tunnelAddress;             // the service's tunnel address text
  std::string localAddress;              // the local IPv4 address text
  int localPort = 8080;                  // the local listener's port
  // The node's address through the tunnel when a setting gives it (a node
  // reached through a forward, as the demo's is); empty: the node
  // service's log-in address, "http://DOMAIN:8081/NODE/".
  std::string globalUrl;
  // The node name in the pages' addresses: the one the node answers
  // under now (a new one takes effect at the next start); empty: the
  // profile's vqhost.
  std::string nodeName;
  bool dialUp = false;                   // the local address belongs to a dial-up connection
  bool hasCard = false;
  // The installer (installhook-run) by its path, as the box on a missing
  // start-page template names it; empty: by its name alone.
  std::string installer;
  // Says a line in the program's log (a page not written, and why); may
  // be empty.
  std::function<void(const std::string&)> log;
  // Shows a message box (text, caption); may be empty.
  std::function<void(const std::string&, const std::string&)> showMessage;
  // Tests: runs after the start page was judged the program's and its new
  // text written aside, before it takes the page's place.
  std::function<void()> beforeReplacing;
};

enum class PageResult { Written, Kept, NoTemplate, Failed };

// On each status 2 (running) report.
PageResult BuildIndexPage(const PageContext& context);
// Before the service starts and after each storage card change.
PageResult BuildLoginPage(const PageContext& context);
// Before the service runs and after each camera copy. now: seconds since
// 1970 for the feed's dates (0: the current time).
PageResult BuildPhotoPages(const PageContext& context, int64_t now = 0);

// The GPS tracker as the pages see it.
class IGpsTracker {
 public:
  // The last reported position; false while there is none.
  virtual bool LastPosition(double& latitude, double& longitude) = 0;
  virtual ~IGpsTracker() = default;
};
// The tracker's callback after each position; does nothing without a tracker.
void OnGpsPosition(const PageContext& context, IGpsTracker* tracker);
PageResult WriteLocationPages(const PageContext& context, double latitude, double longitude);

// Replaces every field wherever it occurs, trying the fields in their
// order at each position; the inserted values are not searched again.
std::string FillTemplate(std::string_view text, const std::vector<std::pair<std::string, std::string>>& fields);

// The template's optional parts: "<!--if FIELD-->text<!--end if-->"
// becomes text when FIELD's value (in fields) is not blank, and nothing
// when it is; a part naming a field not in fields stays, as text.
std::string KeepFilledParts(std::string_view text, const std::vector<std::pair<std::string, std::string>>& fields);

// Text for a page: bad UTF-8 and control characters (other than tab, CR
// and LF) become U+FFFD, then &, <, >, " and ' become entities.
std::string PageText(std::string_view text);

// "%f" of C without the locale: six decimals, a point.
std::string FormatCoordinate(double value);

}  // namespace dovemark::phone
