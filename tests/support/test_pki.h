// A test PKI made afresh for each run, in code: a CA and the leaves the TLS
// tests need (RSA 2048, SHA-256, so that OpenSSL 3 accepts them). Every
// certificate and key is written as PEM into the given folder and kept as
// text.
#pragma once

#include <string>

namespace qxtest {

struct PemPair {
  std::string cert;      // PEM text of the certificate
  std::string key;       // PEM text of the private key
  std::string certPath;  // <dir>/<name>.crt
  std::string keyPath;   // <dir>/<name>.key
};

class TestPki {
 public:
  // Writes every certificate below into dir (which must exist).
  explicit TestPki(const std::string& dir);

  PemPair ca;           // self-signed CA "Dovemark Test CA", 30 years
  PemPair good;         // CN=127.0.0.1, SAN IP 127.0.0.1, signed by ca, 1 year
  PemPair expired;      // CN=127.0.0.1, valid 2020-01-01 .. 2021-01-01
  PemPair notYetValid;  // CN=127.0.0.1, valid from 2040-01-01
  PemPair wrongName;    // CN=wrong.name.test, signed by ca
  PemPair farFuture;    // CN=127.0.0.1, valid until 2051-01-01 (GeneralizedTime)
  PemPair otherCa;      // a second CA that nobody trusts
  PemPair unknownCa;    // CN=127.0.0.1 signed by otherCa
  PemPair selfSigned;   // CN=127.0.0.1, self-signed leaf
  PemPair client;       // CN=dovemark-client, clientAuth, signed by ca
};

}  // namespace qxtest
