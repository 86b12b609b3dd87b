/*
 * Generates a fresh CA hierarchy with OpenSSL. newKey makes RSA keys, makeCert fills in and signs
 * an X509 from a Spec, and save writes the PEM text to files and keeps it in a PemPair. The
 * constructor makes two self-signed CAs, then signs the leaves with one of them, the other, or
 * their own key. Failures routed through check throw runtime_error.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace qxtest {
namespace {

// These deleters let unique_ptr free OpenSSL objects on every path, including when check throws
// halfway through building a certificate.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
  Key key(EVP_RSA_gen(2048));
  check(key != nullptr, "RSA key generation");
  return key;
}

// Times as "YYYYMMDDHHMMSSZ"; empty means "now + offset".
void setTime(ASN1_TIME* t, const std::string& when, long offsetDays) {
  // With no fixed time string, the time is now plus offsetDays: -1 for notBefore gives yesterday,
  // and spec.days for notAfter.
  if (when.empty()) {
    check(X509_time_adj_ex(t, static_cast<int>(offsetDays), 0, nullptr) != nullptr, "time");
  } else {
    // Picks UTCTime before 2050 and GeneralizedTime from 2050 on.
    check(ASN1_TIME_set_string_X509(t, when.c_str()) == 1, "time string");
  }
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer lets the authority-key-identifier extension copy the issuer's key
  // identifier; for a self-signed certificate, issuer and subject are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Spec {
  std::string cn;
  bool isCa = false;
  std::string san;          // e.g. "IP:127.0.0.1"
  std::string eku;          // e.g. "serverAuth"
  std::string notBefore;    // "" = yesterday
  std::string notAfter;     // "" = now + days
  long days = 365;
};

Cert makeCert(const Spec& spec, EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey) {
  // The serial counter persists across calls. With the counter at 1000 and time()%100000 equal to
  // 42, the serial is 1001 + 4200 = 5201.
  static long serial = 1000;
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial + static_cast<long>(time(nullptr) % 100000) * 100);
  setTime(X509_getm_notBefore(cert.get()), spec.notBefore, -1);
  setTime(X509_getm_notAfter(cert.get()), spec.notAfter, spec.days);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("JP"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Dovemark Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509* issuer = issuerCert ? issuerCert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  addExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // A self-signed certificate gets no authority key identifier, since there is no separate issuer
  // key to name.
  if (issuerCert) addExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (spec.isCa) {
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaves are marked CA:FALSE with signing and key-encipherment usage. EKU and SAN are added
    // only when the Spec gives them.
    addExt(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (!spec.eku.empty()) addExt(cert.get(), issuer, NID_ext_key_usage, spec.eku.c_str());
    if (!spec.san.empty()) addExt(cert.get(), issuer, NID_subject_alt_name, spec.san.c_str());
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into a string before
  // BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

PemPair save(const std::string& dir, const std::string& name, X509* cert, EVP_PKEY* key) {
  PemPair p;
  p.cert = certPem(cert);
  p.key = keyPem(key);
  p.certPath = dir + "/" + name + ".crt";
  p.keyPath = dir + "/" + name + ".key";
  writeFile(p.certPath, p.cert);
  writeFile(p.keyPath, p.key);
  return p;
}

}  // namespace

TestPki::TestPki(const std::string& dir) {
  auto spec = [](std::string cn, std::string san, std::string eku, std::string notBefore = {},
                 std::string notAfter = {}) {
    Spec s;
    s.cn = std::move(cn);
    s.san = std::move(san);
    s.eku = std::move(eku);
    s.notBefore = std::move(notBefore);
    s.notAfter = std::move(notAfter);
    return s;
  };
  Spec caSpec = spec("Dovemark Test CA", "", "");
  caSpec.isCa = true;
  caSpec.days = 365 * 30;

  Key caKey = newKey();
  Cert caCert = makeCert(caSpec, caKey.get(), nullptr, nullptr);
  // Keys and certificates leave scope at the end of the constructor; only the PEM texts and paths
  // stay in the members.
  ca = save(dir, "ca", caCert.get(), caKey.get());

  // The CA spec is reused for a second, separate CA with its own key; only the common name
  // changes.
  caSpec.cn = "Untrusted Test CA";
  Key otherKey = newKey();
  Cert otherCert = makeCert(caSpec, otherKey.get(), nullptr, nullptr);
  otherCa = save(dir, "other-ca", otherCert.get(), otherKey.get());

  // The leaves share one key: generating RSA keys is the slow part.
  Key leafKey = newKey();
  const std::string ip = "IP:127.0.0.1";
  auto leaf = [&](const std::string& name, const Spec& s, X509* issuer, EVP_PKEY* issuerKey) {
    Cert c = makeCert(s, leafKey.get(), issuer, issuerKey);
    return save(dir, name, c.get(), leafKey.get());
  };
  good = leaf("good", spec("127.0.0.1", ip, "serverAuth"), caCert.get(), caKey.get());
  // Fixed notBefore and notAfter times make these leaves outside their validity period whatever
  // the current date.
  expired = leaf("expired", spec("127.0.0.1", ip, "serverAuth", "20200101000000Z", "20210101000000Z"),
                 caCert.get(), caKey.get());
  notYetValid = leaf("not-yet-valid", spec("127.0.0.1", ip, "serverAuth", "20400101000000Z", "20410101000000Z"),
                     caCert.get(), caKey.get());
  wrongName = leaf("wrong-name", spec("wrong.name.test", "DNS:wrong.name.test", "serverAuth"), caCert.get(),
                   caKey.get());
  // An empty notBefore means yesterday, and only the end date is fixed, past 2050.
  farFuture = leaf("far-future", spec("127.0.0.1", ip, "serverAuth", "", "20510101000000Z"), caCert.get(),
                   caKey.get());
  // Signed by the second CA, so a client that trusts only ca must reject it.
  unknownCa = leaf("unknown-ca", spec("127.0.0.1", ip, "serverAuth"), otherCert.get(), otherKey.get());
  // With no issuer, the leaf key signs its own certificate: self-issued, yet still marked
  // CA:FALSE.
  selfSigned = leaf("self-signed", spec("127.0.0.1", ip, "serverAuth"), nullptr, nullptr);
  // The client certificate has no SAN and carries clientAuth instead of serverAuth.
  client = leaf("client", spec("dovemark-client", "", "clientAuth"), caCert.get(), caKey.get());
}

}  // namespace qxtest
