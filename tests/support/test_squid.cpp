#include "tests/support/test_squid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qxtest {

Squid::Squid(SquidAuth auth, const std::string& extraRules) : dir_("squid") {
  port_ = freePort();
  name_ = "qxsq" + std::to_string(::getpid()) + "p" + std::to_string(port_);
  const auto hash = runCommand({"openssl", "passwd", "-apr1", "p"});
  writeFile(dir_.file("htpasswd"), "u:" + hash.output);
  writeFile(dir_.file("digest.pw"), "u:p\n");
  const std::string d = dir_.path();
  std::string authLines;
  switch (auth) {
    case SquidAuth::basic:
      authLines = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/htpasswd\n"
                  "auth_param basic realm testrealm\n";
      break;
    case SquidAuth::digest:  // qop="auth" is offered by default
      authLines = "auth_param digest program /usr/lib/squid/digest_file_auth " + d + "/digest.pw\n"
                  "auth_param digest realm testrealm\n";
      break;
    case SquidAuth::digestAndBasic:
      writeFile(dir_.file("digest.pw"), "u:digest-only\n");
      authLines = "auth_param digest program /usr/lib/squid/digest_file_auth " + d + "/digest.pw\n"
                  "auth_param digest realm testrealm\n"
                  "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/htpasswd\n"
                  "auth_param basic realm testrealm\n";
      break;
    case SquidAuth::negotiate:  // the helper is never asked: the client gives up first
      authLines = "auth_param negotiate program /bin/cat\n";
      break;
  }
  // squid's default configuration refuses CONNECT to 127.0.0.1 and to most
  // ports; this one allows any port to anyone who authenticates.
  writeFile(dir_.file("squid.conf"),
            "http_port 127.0.0.1:" + std::to_string(port_) + "\n"
            "pid_filename " + d + "/squid.pid\n"
            "access_log stdio:" + d + "/access.log\n"
            "cache_log " + d + "/cache.log\n"
            "cache_store_log none\n"
            "coredump_dir " + d + "\n"
            "visible_hostname proxy.test\n"
            "dns_nameservers 127.0.0.1\n"
            "pinger_enable off\n"
            "shutdown_lifetime 0 seconds\n" +
                authLines + "acl authed proxy_auth REQUIRED\n" + extraRules +
                "http_access deny !authed\n"
                "http_access allow authed\n"
                "http_access deny all\n");
  if (isRoot()) dir_.chownTo("proxy");
  Child::Options o;
  o.stderrFile = dir_.file("stderr.log");
  child_ = Child({"/usr/sbin/squid", "-N", "-n", name_, "-f", dir_.file("squid.conf")}, o);
  ready_ = waitForPort(port_, std::chrono::seconds(15)) && answers();
}

// squid itself answers on the port: a request without credentials draws its
// 407 (or the 403 of a port rule), with its own Server header. A bare port test can be fooled by another program that took the port
// between freePort() and squid's bind.
bool Squid::answers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string probe = "GET http://proxy.test/ HTTP/1.0\r\n\r\n";
    if (::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(probe.size())) {
      char buffer[512];
      ssize_t n;
      while (reply.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.rfind("HTTP/1.1 4", 0) == 0 && reply.find("\r\nServer: squid") != std::string::npos &&
         child_.running();
}

Squid::~Squid() {
  child_.stop();
  for (const char* part : {"metadata", "queues", "readers"})
    ::unlink(("/dev/shm/" + name_ + "-cf__" + part + ".shm").c_str());
}

std::string Squid::log() const { return readFile(dir_.file("stderr.log")) + readFile(dir_.file("cache.log")); }

std::string Squid::accessLog() const { return readFile(dir_.file("access.log")); }

}  // namespace qxtest
