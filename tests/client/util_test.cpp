// The client utilities against their reference vectors, and the shape of
// the exception trees (which handler catches which class).
#include <gtest/gtest.h>

#include "lib/client/exceptions.h"
#include "lib/client/util.h"

using namespace Kstn::Util;

// The last case is built with an explicit length of 2, so the embedded NUL is kept and hashing is
// checked to be binary-safe.
TEST(Md5Hex, Rfc1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  // Streaming the input into the assertion names the failing case in the test output.
  for (const auto& [input, digest] : cases) EXPECT_EQ(md5Hex(input), digest) << input;
}

// Inputs of 1, 2 and 3 bytes cover every padding case. "f" is 8 bits, which gives two characters
// and "==". "fo" is 16 bits, which gives three characters and "=". "foo" is 24 bits, which gives
// four characters and no padding.
TEST(EncodeBase64, Rfc4648VectorsAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"u:p", "dTpw"},  {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [input, encoded] : cases) EXPECT_EQ(encodeBase64(input), encoded) << input;
  // No line breaks however long.
  EXPECT_EQ(encodeBase64(std::string(300, 'x')).find('\n'), std::string::npos);
}

// The pair "http" and "https" shows that a matching prefix is not enough, so the lengths must be
// compared too.
TEST(EqualsNoCase, ComparesLengthAndLetters) {
  EXPECT_TRUE(equalsNoCase("HTTPS", "https"));
  EXPECT_TRUE(equalsNoCase("", ""));
  EXPECT_FALSE(equalsNoCase("http", "https"));
  EXPECT_FALSE(equalsNoCase("abc", "abd"));
}

// The rejected inputs cover a wrong count of octets, an empty octet, a trailing dot, an octet
// above 255, a sign, trailing letters and the empty string.
TEST(IpLiterals, Table) {
  const std::pair<const char*, bool> v4[] = {
      {"192.168.0.1", true}, {"0.0.0.0", true},  {"255.255.255.255", true},
      {"1.2.3", false},      {"1.2.3.4.5", false}, {"1.2.3.4.", false},
      {"1..2.3", false},     {"256.0.0.1", false}, {"", false},
      {"1.2.3.4x", false},   {"a.b.c.d", false},   {"1.2.3.-1", false},
  };
  for (const auto& [text, expected] : v4) EXPECT_EQ(isIPv4Literal(text), expected) << text;
  // A null pointer must give false, not be dereferenced.
  EXPECT_FALSE(isIPv4Literal(nullptr));

  // The accepted forms have exactly eight groups or one "::". The rejected forms cover too few or
  // too many groups, a second "::", a lone leading or trailing colon, a group longer than four hex
  // digits, a non-hex letter and the embedded dotted-quad form.
  const std::pair<const char*, bool> v6[] = {
      {"::", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"fe80::abcd:ffff", true},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {":::1", false},
      {":1::", false},
      {"1::2:", false},
      {"::ffff:1.2.3.4", false},
      {"10000::1", false},
      {"", false},
      {"g::1", false},
  };
  for (const auto& [text, expected] : v6) EXPECT_EQ(isIPv6Literal(text), expected) << text;
}

namespace {

// Which of the three roots catch an exception of type E.
template <typename E>
std::string rootsCatching() {
  std::string out;
  // Each line throws a fresh E. The catch (...) swallows a type that the tested root does not
  // match, so only matching roots add their letter, always in the order P, U, N.
  try { throw E("m", 7); } catch (const Kstn::QX::Protocol::CQXProtocolException&) { out += "P"; } catch (...) {}
  try { throw E("m", 7); } catch (const Kstn::Util::CUtilException&) { out += "U"; } catch (...) {}
  try { throw E("m", 7); } catch (const Kstn::System::Net::CSocketLibException&) { out += "N"; } catch (...) {}
  return out;
}

}  // namespace

TEST(Exceptions, EveryClassSitsInItsTree) {
  using namespace Kstn::QX::Protocol;
  using namespace Kstn::System::Net;
  // Exactly one letter per class means every class is caught by one root alone, so the three trees
  // do not overlap.
  EXPECT_EQ(rootsCatching<CQXProtocolException>(), "P");
  EXPECT_EQ(rootsCatching<CQXServerException>(), "P");
  EXPECT_EQ(rootsCatching<CQXServerMessageProtocolException>(), "P");
  EXPECT_EQ(rootsCatching<CQXServerTimeoutException>(), "P");
  EXPECT_EQ(rootsCatching<CQXConnectingDisconnect>(), "P");
  EXPECT_EQ(rootsCatching<CInputValueException>(), "P");
  EXPECT_EQ(rootsCatching<CBrokerException>(), "P");
  EXPECT_EQ(rootsCatching<CBrokerResponseErrorException>(), "P");
  EXPECT_EQ(rootsCatching<CBrokerTimeoutException>(), "P");
  EXPECT_EQ(rootsCatching<CBrokerHTTPResponseErrorException>(), "P");
  EXPECT_EQ(rootsCatching<Kstn::Util::CUtilException>(), "U");
  EXPECT_EQ(rootsCatching<Kstn::Util::CUriAnalysisFailedException>(), "U");
  EXPECT_EQ(rootsCatching<CSocketLibException>(), "N");
  EXPECT_EQ(rootsCatching<CNonSSLSocketException>(), "N");
  EXPECT_EQ(rootsCatching<CTcpClosedException>(), "N");
  EXPECT_EQ(rootsCatching<CProxyConnectionException>(), "N");
  EXPECT_EQ(rootsCatching<CProxyReturnCodeException>(), "N");
  EXPECT_EQ(rootsCatching<CProxyAuthException>(), "N");
  EXPECT_EQ(rootsCatching<CSSLSocketException>(), "N");
  EXPECT_EQ(rootsCatching<CSSLCertException>(), "N");
  EXPECT_EQ(rootsCatching<CSSLSetClntCertKeyException>(), "N");
  EXPECT_EQ(rootsCatching<CSSLVerifyException>(), "N");
  // None of the roots derive from std::exception, so a catch of std::exception& would miss all of
  // them.
  static_assert(!std::is_base_of_v<std::exception, CSocketLibException>);
  static_assert(!std::is_base_of_v<std::exception, CQXProtocolException>);
  static_assert(!std::is_base_of_v<std::exception, Kstn::Util::CUtilException>);
}

TEST(Exceptions, InnerHandlersAndFields) {
  using namespace Kstn::System::Net;
  // The port loop catches CNonSSLSocketException and so the close as well.
  try {
    // The class is built from a message only, and the check below shows that its code then
    // defaults to -1.
    throw CTcpClosedException("CNonSSLSocket::recv : It was closed");
  } catch (const CNonSSLSocketException& e) {
    EXPECT_STREQ(e.GetMessage(), "CNonSSLSocket::recv : It was closed");
    EXPECT_EQ(e.GetCode(), -1);
  }
  bool proxyCaught = false;
  try {
    // The first handler must not match, which shows that the proxy exceptions are not
    // CNonSSLSocketException. The second handler catches it and keeps the code 403.
    throw CProxyReturnCodeException("x", 403);
  } catch (const CNonSSLSocketException&) {
  } catch (const CProxyConnectionException& e) {
    proxyCaught = e.GetCode() == 403;
  }
  EXPECT_TRUE(proxyCaught);

  // A null message is stored as absent: HasMessage is false and GetMessage returns an empty
  // string, not null.
  const CSocketLibException absent(static_cast<const char*>(nullptr), 5);
  EXPECT_FALSE(absent.HasMessage());
  EXPECT_STREQ(absent.GetMessage(), "");
  CertificateInfo info;
  info.subject.commonName = "cn";
  const CSSLVerifyException verify("v", 2, info);
  // A copy keeps the certificate info along with the message and the code.
  const CSSLVerifyException copy = verify;
  EXPECT_EQ(copy.GetCertificateInfo().subject.commonName, "cn");
  EXPECT_STREQ(copy.GetMessage(), "v");
  EXPECT_EQ(copy.GetCode(), 2);
}
