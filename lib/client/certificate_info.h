// The description of a server certificate that a failed TLS verification
// carries: subject and issuer names, validity period and a fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Kstn::System::Net {

// The parts of an X.509 name. Entries of any other kind are appended to
// `others` as "<short name or OID>=<value>;".
struct CertificateName {
  std::string organization;        // O
  std::string organizationalUnit;  // OU
  std::string commonName;          // CN
  std::string emailAddress;
  std::string country;             // C
  std::string stateOrProvince;     // ST
  std::string locality;            // L
  std::string others;
};

// A point in time as the certificate states it (UTC).
struct CertificateTime {
  int year = 0;
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct CertificateInfo {
  CertificateName subject;
  CertificateName issuer;
  CertificateTime notBefore;
  CertificateTime notAfter;
  // MD5 (16 bytes, rest zero) or SHA-1 digest of the certificate, made when
  // the negotiated suite's MAC uses that digest; all zero otherwise.
  std::array<std::uint8_t, 20> fingerprint{};
};

}  // namespace Kstn::System::Net
