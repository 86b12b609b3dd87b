// The TLS transport against real OpenSSL servers (in the test, and
// openssl s_server) with a test PKI made for the run: the certificate
// table, client certificates, cipher refusal, the settings' texts, closes
// without close-notify, time limits, shut-down and sends that neither spin
// nor raise SIGPIPE.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <future>
#include <memory>
#include <thread>

#include "lib/client/ssl_socket.h"
#include "lib/client/timings.h"
#include "tests/client/tls_test_server.h"
#include "tests/client/transport_test_util.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

using namespace Kstn::System::Net;
using qxtest::messageOf;
using qxtest::threadCpuSeconds;
using qxtest::TlsTestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One PKI for the whole run.
const qxtest::TestPki& pki() {
  static qxtest::TempDir dir("tlspki");
  static qxtest::TestPki p(dir.path());
  return p;
}

struct Outcome {
  std::string kind;  // ok, verify, cert, socket, closed, other
  std::string message;
  int code = 0;
  CertificateInfo info{};
};

Outcome connectOutcome(CSSLSocket& s) {
  try {
    s.connect();
    return {"ok", "", 0, {}};
  } catch (const CSSLVerifyException& e) {
    return {"verify", e.GetMessage(), e.GetCode(), e.GetCertificateInfo()};
  } catch (const CSSLCertException& e) {
    return {"cert", e.GetMessage(), e.GetCode(), {}};
  } catch (const CSSLSocketException& e) {
    return {"socket", e.GetMessage(), e.GetCode(), {}};
  } catch (const CSocketLibException& e) {
    return {"other", e.GetMessage(), e.GetCode(), {}};
  }
}

TlsTestServer::Options serving(const qxtest::PemPair& leaf) {
  TlsTestServer::Options o;
  o.certPem = leaf.cert;
  o.keyPem = leaf.key;
  return o;
}

// The good leaf over TLS 1.2 only, with the given suites (empty: OpenSSL's).
TlsTestServer::Options servingTls12(const std::string& cipherList = "") {
  TlsTestServer::Options o = serving(pki().good);
  o.tls12Only = true;
  o.cipherList = cipherList;
  return o;
}

std::unique_ptr<CSSLSocket> clientFor(int port, bool withCa = true) {
  auto s = std::make_unique<CSSLSocket>();
  s->SetDestination("127.0.0.1", static_cast<std::uint16_t>(port));
  if (withCa) s->SetCACertString(pki().ca.cert);
  return s;
}

// Reads until `count` bytes arrived (the socket may be blocking or not).
std::string readSome(CSSLSocket& s, std::size_t count, std::chrono::milliseconds limit = 5s) {
  std::string got;
  const auto end = Clock::now() + limit;
  char buf[256];
  while (got.size() < count && Clock::now() < end) {
    if (!s.HasPendingData()) {
      pollfd p{s.GetDescriptor(), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    const int n = s.recv(buf, static_cast<int>(std::min(sizeof buf, count - got.size())));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads a byte at a time, up to `tries` waits of 100 ms, for the stream's
// end or error to be raised.
void readUntilThrows(CSSLSocket& s, int tries) {
  for (int i = 0; i < tries; ++i) readSome(s, 1, 100ms);
}

const char kVerifyFail[] = "OpenSSL::connect : SSL_get_verify_result fail";
const char kCnFail[] = "OpenSSL::CN check : CommonName don't match";

}  // namespace

TEST(TlsCertificates, Table) {
  struct Case {
    const char* name;
    const qxtest::PemPair* leaf;
    bool skipVerify;
    bool ignoreValidity;
    const char* kind;
    const char* message;
    int code;
  } cases[] = {
      {"good", &pki().good, false, false, "ok", "", 0},
      {"expired", &pki().expired, false, false, "verify", kVerifyFail, 1},
      {"expired, IgnoreValidity", &pki().expired, false, true, "ok", "", 0},
      {"not yet valid", &pki().notYetValid, false, false, "verify", kVerifyFail, 1},
      {"not yet valid, IgnoreValidity", &pki().notYetValid, false, true, "ok", "", 0},
      {"wrong name", &pki().wrongName, false, false, "verify", kCnFail, 2},
      {"wrong name, IgnoreValidity", &pki().wrongName, false, true, "verify", kCnFail, 2},
      {"unknown CA", &pki().unknownCa, false, false, "verify", kVerifyFail, 0},
      {"unknown CA, IgnoreValidity", &pki().unknownCa, false, true, "verify", kVerifyFail, 0},
      {"self-signed", &pki().selfSigned, false, false, "verify", kVerifyFail, 0},
      {"valid until 2051", &pki().farFuture, false, false, "ok", "", 0},
      {"SkipVerify, wrong name", &pki().wrongName, true, false, "ok", "", 0},
      {"SkipVerify, expired", &pki().expired, true, false, "ok", "", 0},
      {"SkipVerify, unknown CA", &pki().unknownCa, true, false, "ok", "", 0},
  };
  for (const Case& c : cases) {
    TlsTestServer server(serving(*c.leaf));
    auto s = clientFor(server.port());
    s->SetSkipVerify(c.skipVerify);
    s->SetIgnoreValidity(c.ignoreValidity);
    const Outcome o = connectOutcome(*s);
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.message << " " << o.code;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    if (o.kind == "ok") {
      EXPECT_EQ(s->send("ping", 4), 4) << c.name;
      EXPECT_EQ(readSome(*s, 4), "ping") << c.name;
    } else {
      EXPECT_EQ(s->GetDescriptor(), -1) << c.name;
    }
  }
}

TEST(TlsCertificates, VerifyFailureCarriesTheCertificate) {
  TlsTestServer server(serving(pki().wrongName));
  auto s = clientFor(server.port());
  const Outcome o = connectOutcome(*s);
  ASSERT_EQ(o.kind, "verify");
  EXPECT_EQ(o.info.subject.commonName, "wrong.name.test");
  EXPECT_EQ(o.info.issuer.commonName, "Dovemark Test CA");
  EXPECT_GE(o.info.notAfter.year, o.info.notBefore.year);
  EXPECT_GE(o.info.notBefore.month, 1);
  EXPECT_LE(o.info.notBefore.month, 12);
}

TEST(TlsCertificates, TimesBeyond2049) {
  const std::pair<const char*, int> utc[] = {{"491231235959Z", 2049}, {"500101000000Z", 1950}};
  for (const auto& [text, year] : utc) {
    ASN1_TIME* t = ASN1_UTCTIME_new();
    ASSERT_EQ(ASN1_UTCTIME_set_string(t, text), 1);
    EXPECT_EQ(readCertificateTime(t, "x").year, year) << text;
    ASN1_TIME_free(t);
  }
  BIO* bio = BIO_new_mem_buf(pki().farFuture.cert.data(), static_cast<int>(pki().farFuture.cert.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  const CertificateTime end = readCertificateTime(X509_get0_notAfter(cert), "x");
  EXPECT_EQ(end.year, 2051);
  EXPECT_EQ(end.month, 1);
  EXPECT_EQ(end.day, 1);
  X509_free(cert);
  BIO_free(bio);
  ASN1_TIME* bad = ASN1_UTCTIME_new();
  ASN1_STRING_set(bad, "49AB31235959Z", -1);
  EXPECT_THROW(readCertificateTime(bad, "x"), CSSLCertException);
  ASN1_TIME_free(bad);
}

// Without CA text the trust anchors come from the CA-file setting, else
// from the system store (which does not know the test CA).
TEST(TlsCertificates, TrustAnchorsWithoutCaText) {
  TlsTestServer server(serving(pki().good));
  setTrustAnchorFile(pki().ca.certPath);
  auto withFile = clientFor(server.port(), false);
  EXPECT_EQ(connectOutcome(*withFile).kind, "ok");
  withFile->close();  // the server takes one connection at a time
  setTrustAnchorFile("");
  auto systemStore = clientFor(server.port(), false);
  const Outcome o = connectOutcome(*systemStore);
  EXPECT_EQ(o.kind, "verify");
  EXPECT_EQ(o.code, 0);
}

TEST(TlsSettings, CaTexts) {
  // Two certificates in one text: both trusted.
  auto s = std::make_unique<CSSLSocket>();
  EXPECT_TRUE(s->SetCACertString(pki().otherCa.cert + pki().ca.cert));
  for (const qxtest::PemPair* leaf : {&pki().good, &pki().unknownCa}) {
    TlsTestServer server(serving(*leaf));
    s->SetDestination("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    EXPECT_EQ(connectOutcome(*s).kind, "ok");
    s->close();
  }
  const std::string pemFail = "CSSLSocket::SetCACertString : PEM_read_bio_X509 fail";
  std::string damaged = pki().ca.cert + pki().otherCa.cert;
  damaged[pki().ca.cert.size() + 100] = '*';
  for (const std::string& text : {std::string(), std::string("no certificate here\n"), damaged}) {
    CSSLSocket t;
    EXPECT_EQ(messageOf<CSSLCertException>([&] { t.SetCACertString(text); }, ""), pemFail);
  }
}

TEST(TlsSettings, ClientCertificateAndKeyTexts) {
  CSSLSocket s;
  auto messageOf = [](auto&& f) { return qxtest::messageOf<CSSLSetClntCertKeyException>(f, "ok"); };
  EXPECT_EQ(messageOf([&] { s.SetClientCertString("junk"); }),
            "CSSLSocket::SetClientCertString : PEM_read_bio_X509 fail");
  EXPECT_EQ(messageOf([&] { s.SetClientKeyString("junk"); }),
            "CSSLSocket::SetClientKeyString : PEM_read_bio_PrivateKey fail");
  // A chain text: the leaf and its CA.
  EXPECT_EQ(messageOf([&] { s.SetClientCertString(pki().client.cert + pki().ca.cert); }), "ok");
  // A key that does not belong to the certificate.
  EXPECT_EQ(messageOf([&] { s.SetClientKeyString(pki().ca.key); }),
            "CSSLSocket::SetClientKeyString : SSL_CTX_use_PrivateKey fail");
  EXPECT_EQ(messageOf([&] { s.SetClientKeyString(pki().client.key); }), "ok");

  // An encrypted key fails without asking for a pass phrase on the terminal.
  BIO* in = BIO_new_mem_buf(pki().client.key.data(), static_cast<int>(pki().client.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  const std::string encrypted(data, static_cast<std::size_t>(size));
  EVP_PKEY_free(key);
  BIO_free(in);
  BIO_free(out);
  EXPECT_EQ(messageOf([&] { s.SetClientKeyString(encrypted); }),
            "CSSLSocket::SetClientKeyString : PEM_read_bio_PrivateKey fail");
}

// A key of another type than the certificate (an EC key beside an RSA
// certificate), or a key given before a certificate it does not belong to,
// is refused like a mismatched key of the same type: OpenSSL alone would
// keep them and shake hands without the client certificate.
std::string ecKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TEST(TlsSettings, MismatchedClientKeyRefused) {
  const std::string ecKey = ecKeyPem();
  ASSERT_NE(ecKey.find("PRIVATE KEY"), std::string::npos);
  const std::string keyFail = "CSSLSocket::SetClientKeyString : SSL_CTX_use_PrivateKey fail";
  const std::string certFail = "CSSLSocket::SetClientCertString : SSL_CTX_use_certificate fail";
  struct Case {
    const char* what;
    bool keyFirst;
    std::string cert, key, expected;
  } cases[] = {
      {"RSA key of another pair", false, pki().client.cert, pki().ca.key, keyFail},
      {"EC key beside an RSA certificate", false, pki().client.cert, ecKey, keyFail},
      {"mismatched key given first", true, pki().client.cert, pki().ca.key, certFail},
      {"EC key given first", true, pki().client.cert, ecKey, certFail},
      {"matching pair", false, pki().client.cert, pki().client.key, "ok"},
      {"matching pair, key first", true, pki().client.cert, pki().client.key, "ok"},
  };
  for (const Case& c : cases) {
    CSSLSocket s;
    const std::string message = messageOf<CSSLSetClntCertKeyException>(
        [&] {
          if (c.keyFirst) s.SetClientKeyString(c.key);
          s.SetClientCertString(c.cert);
          if (!c.keyFirst) s.SetClientKeyString(c.key);
        },
        "ok");
    EXPECT_EQ(message, c.expected) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what << ": the error queue is left clean";
  }
}

// A misspelt list is refused and the previous list stays in force (on
// OpenSSL 3 a failed set_cipher_list would have left only TLS 1.3 suites).
TEST(TlsSettings, CipherListCheck) {
  TlsTestServer server(servingTls12("ECDHE-RSA-AES256-GCM-SHA384"));
  auto s = clientFor(server.port());
  EXPECT_TRUE(s->SetCipher("ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA"));
  for (const char* bad : {"NOT-A-CIPHER", "TLS_AES_128_GCM_SHA256", ""}) {
    EXPECT_EQ(messageOf<CSSLSocketException>([&] { s->SetCipher(bad); }, ""),
              "CSSLSocket::SetCipher : CheckCipher fail")
        << bad;
  }
  EXPECT_EQ(connectOutcome(*s).kind, "ok");
}

// The three handshake failures the SDK tells apart, recognised by library
// and reason and reported with their legacy codes.
TEST(TlsHandshake, LegacyCodes) {
  EXPECT_EQ(legacyHandshakeCode(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CIPHERS_AVAILABLE)), 0x140830B5);
  EXPECT_EQ(legacyHandshakeCode(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE)), 0x14094410);
  EXPECT_EQ(legacyHandshakeCode(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_UNKNOWN_CA)), 0x14094418);
  EXPECT_EQ(legacyHandshakeCode(ERR_PACK(ERR_LIB_PEM, 0, SSL_R_TLSV1_ALERT_UNKNOWN_CA)), 0);
  EXPECT_EQ(legacyHandshakeCode(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)), 0);
}

TEST(TlsHandshake, RefusedCipherAndClientCertificates) {
  {  // the server shares no suite with the client
    TlsTestServer server(servingTls12("ECDHE-RSA-AES256-GCM-SHA384"));
    auto s = clientFor(server.port());
    s->SetCipher("AES128-SHA");
    const Outcome out = connectOutcome(*s);
    EXPECT_EQ(out.kind, "cert");
    EXPECT_EQ(out.message, "OpenSSL::connect : SSL_connect cert fail");
    EXPECT_EQ(out.code, kSslAlertHandshakeFailure);
  }
  TlsTestServer::Options o = servingTls12();
  o.clientCaPem = pki().ca.cert;
  TlsTestServer server(o);
  struct Case {
    const char* name;
    const qxtest::PemPair* clientCert;
    const char* kind;
    int code;
  } cases[] = {
      {"no client certificate", nullptr, "cert", kSslAlertHandshakeFailure},
      {"client certificate of an unknown CA", &pki().unknownCa, "cert", kSslAlertUnknownCa},
      {"good client certificate", &pki().client, "ok", 0},
  };
  for (const Case& c : cases) {
    auto s = clientFor(server.port());
    if (c.clientCert != nullptr) {
      s->SetClientCertString(c.clientCert->cert);
      s->SetClientKeyString(c.clientCert->key);
    }
    const Outcome out = connectOutcome(*s);
    EXPECT_EQ(out.kind, c.kind) << c.name << ": " << out.message;
    EXPECT_EQ(out.code, c.code) << c.name;
  }
}

// Over TLS 1.3 the handshake completes without the required client
// certificate; the server's refusal arrives at the first read (or fails
// the first write, when the server has already closed).
TEST(TlsHandshake, Tls13RefusalArrivesAtFirstRead) {
  TlsTestServer::Options o = serving(pki().good);
  o.clientCaPem = pki().ca.cert;
  TlsTestServer server(o);
  auto s = clientFor(server.port());
  ASSERT_EQ(connectOutcome(*s).kind, "ok");
  EXPECT_EQ(messageOf<CSSLSocketException>([&] { readUntilThrows(*s, 50); }, ""),
            "CSSLSocket::recv : Recv Error occurred");
}

// openssl s_server capped at TLS 1.2 that requires a client certificate.
TEST(TlsHandshake, OpensslServerWithClientCertificate) {
  if (!qxtest::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  const int port = qxtest::freePort();
  qxtest::TempDir dir("s_server");
  qxtest::Child::Options co;
  co.stdoutFile = dir.file("out.log");
  co.stderrFile = "=";
  co.pipeStdin = true;  // s_server ends when its stdin closes
  qxtest::Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                        pki().good.certPath, "-key", pki().good.keyPath, "-CAfile", pki().ca.certPath,
                        "-Verify", "1", "-tls1_2", "-www", "-quiet"},
                       co);
  ASSERT_TRUE(qxtest::waitForPort(port)) << qxtest::readFile(dir.file("out.log"));
  auto without = clientFor(port);
  const Outcome refused = connectOutcome(*without);
  EXPECT_EQ(refused.kind, "cert") << refused.message;
  EXPECT_EQ(refused.code, kSslAlertHandshakeFailure);

  auto with = clientFor(port);
  with->SetClientCertString(pki().client.cert);
  with->SetClientKeyString(pki().client.key);
  const Outcome ok = connectOutcome(*with);
  ASSERT_EQ(ok.kind, "ok") << ok.message;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(with->send(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string page;
  try {
    for (;;) page += readSome(*with, 4096, 2s);
  } catch (const CTcpClosedException&) {
  }
  EXPECT_NE(page.find("200 ok"), std::string::npos) << page.substr(0, 200);
  EXPECT_NE(page.find("TLSv1.2"), std::string::npos);
}

// A server that closes TCP without close-notify ends the stream normally.
TEST(TlsStream, EofWithoutCloseNotifyIsAClose) {
  TlsTestServer::Options o = serving(pki().good);
  o.behaviour = TlsTestServer::Behaviour::replyThenEof;
  o.reply = "HTTP/1.0 200 OK\r\n\r\nbody";
  TlsTestServer server(o);
  auto s = clientFor(server.port());
  ASSERT_EQ(connectOutcome(*s).kind, "ok");
  EXPECT_EQ(readSome(*s, o.reply.size()), o.reply);
  EXPECT_EQ(messageOf<CTcpClosedException>([&] { readUntilThrows(*s, 100); }, ""), "CSSLSocket::recv : It was closed");
}

// Bytes already decrypted make the transport ready in a SocketSet.
TEST(TlsStream, BufferedBytesCountAsReadable) {
  TlsTestServer::Options o = serving(pki().good);
  o.behaviour = TlsTestServer::Behaviour::hold;
  o.reply = "abcdefgh";
  TlsTestServer server(o);
  auto s = clientFor(server.port());
  ASSERT_EQ(connectOutcome(*s).kind, "ok");
  s->SetNonBlocking();
  EXPECT_EQ(readSome(*s, 2), "ab");
  SocketSet set;
  set.add(s.get());
  const auto ready = set.waitFor(200);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(readSome(*s, 6), "cdefgh");
}

TEST(TlsStream, HandshakeTimeLimitAndShutdown) {
  qxtest::Listener silent;  // accepts TCP, never speaks TLS
  {
    Kstn::QX::Timings t;
    t.tlsHandshake = 400ms;
    Kstn::QX::ScopedTimings scoped(t);
    auto s = clientFor(silent.port());
    const auto start = Clock::now();
    const Outcome o = connectOutcome(*s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(o.kind, "socket");
    EXPECT_EQ(o.message, "OpenSSL::connect : SSL_connect fail");
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 3.0);
  }
  auto s = clientFor(silent.port());
  auto result = std::async(std::launch::async, [&] { return connectOutcome(*s); });
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  s->Shutdown();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  EXPECT_EQ(result.get().message, "OpenSSL::connect : SSL_connect fail");
}

// A send that cannot proceed waits outside the TLS lock without spinning:
// the reader gets its bytes meanwhile, and Shutdown() ends the send.
TEST(TlsStream, BlockedSendLetsTheReaderGoOn) {
  TlsTestServer::Options o = serving(pki().good);
  o.behaviour = TlsTestServer::Behaviour::hold;
  o.reply = "for the reader";
  o.replyDelay = 1000ms;
  TlsTestServer server(o);
  auto s = clientFor(server.port());
  ASSERT_EQ(connectOutcome(*s).kind, "ok");
  s->SetNonBlocking();
  std::vector<char> big(64 << 20, 'x');
  double cpu = 0;
  auto sender = std::async(std::launch::async, [&] {
    const double before = threadCpuSeconds();
    auto message = messageOf<CSSLSocketException>([&] { s->send(big.data(), static_cast<int>(big.size())); }, "(sent)");
    cpu = threadCpuSeconds() - before;
    return message;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readSome(*s, o.reply.size(), 3s), o.reply);
  EXPECT_EQ(sender.wait_for(0s), std::future_status::timeout);
  s->Shutdown();
  ASSERT_EQ(sender.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(sender.get(), "");
  EXPECT_LT(cpu, 1.0) << "the sender spun";
}

// Writes on a socket that can no longer send fail with EPIPE; through the
// transport's BIO that is an exception, never SIGPIPE (whose default
// action would end this test process).
TEST(TlsStream, SendAfterShutdownRaisesNoSignal) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  TlsTestServer server(serving(pki().good));
  auto s = clientFor(server.port());
  ASSERT_EQ(connectOutcome(*s).kind, "ok");
  s->Shutdown();
  EXPECT_EQ(messageOf<CSSLSocketException>([&] { s->send("data", 4); }), "");
  s->close();
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(TlsStream, CreateTransportAndCleanup) {
  auto tls = createTransport(true);
  auto plain = createTransport(false);
  EXPECT_NE(dynamic_cast<CSSLSocket*>(tls.get()), nullptr);
  EXPECT_NE(dynamic_cast<CNonSSLSocket*>(plain.get()), nullptr);
  EXPECT_TRUE(plain->SetCipher("anything"));
  std::thread([&] { tls->CleanupThreadState(); }).join();
  // OpenSSL's configuration is still there for everyone else.
  auto again = clientFor(1);
  EXPECT_TRUE(again->SetCipher("AES128-SHA"));
}
