// The profile file: the cipher against OpenSSL's Blowfish, the key from
// the device identifier, the round trip, and every way a file can be bad.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>

#include "app/phone/blowfish.h"
#include "app/phone/profile_file.h"
#include "app/phone/profile_record.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::phone;

// Writes each byte as two lowercase hex digits, high nibble first, so the bytes {0xff, 0x10} give
// "ff10"; comparing hex strings makes a failed check print readable bytes.
std::string Hex(const uint8_t* p, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {kHex[p[i] >> 4], kHex[p[i] & 15]};
  return out;
}

// Reverses the byte order inside each whole 4-byte group and leaves a tail of one to three bytes
// as it is, so "abcdefgh" becomes "dcbahgfe"; running it twice restores the input.
void SwapGroups(std::string& bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
}

// Builds an identifier whose bytes run seed, seed+7, seed+14 and so on, wrapping at 256, so
// Device(1) starts 01 08 0f; different seeds give different keys, which the tests use to stand for
// different installations.
DeviceIdentity Device(uint8_t seed, std::size_t length = 20) {
  DeviceIdentity d;
  for (std::size_t i = 0; i < length; ++i) d.bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  d.length = length;
  return d;
}

// The password holds '&', '=', '+' and '%', the name holds non-ASCII UTF-8 and the card path holds
// backslashes, so a round trip must keep these bytes as they are; qgid, the tunnel password and
// vqhost are set so the tests can check that they are never written.
ProfileRecord FullRecord() {
  ProfileRecord r;
  SetProfileDefaults(r, "https://broker.example.net/fcgi-bin/broker.fcgi");
  r[kMail] = "owner@example.com";
  r[kPass] = "p&ss=w+rd%";
  r[kName] = "Jürgen 日本";
  r[kCard] = "\\Storage Card\\";
  r[kGpss] = "30";
  r[kQgid] = "tunnel-account";
  r[kTunnelPassword] = "tunnel-secret";
  r[kVqhost] = "mynode";
  return r;
}

TEST(ProfileCipher, KeyFromTheDeviceIdentifier) {
  uint8_t zeros[20] = {};
  auto key = ProfileCipherKey(zeros, 20);
  // key[i mod 8] ^= i: 0^8^16, 1^9^17, 2^10^18, 3^11^19, 4^12, 5^13, 6^14, 7^15
  EXPECT_EQ(Hex(key.data(), 8), "18191a1b08080808");
  uint8_t id[3] = {0xff, 0x10, 0x00};
  key = ProfileCipherKey(id, 3);  // 0+0xff, 1+0x10, 2+0
  EXPECT_EQ(Hex(key.data(), 8), "ff11020000000000");
  // With a length of zero no identifier byte is read, so only the index mixing shapes the key.
  key = ProfileCipherKey(id, 0);
  EXPECT_EQ(Hex(key.data(), 8), "0000000000000000");
}

// OpenSSL's Blowfish reads the halves big-endian; swapping each 4-byte
// group before and after turns it into ours. Its key is 16 bytes, so the
// 8-byte key goes in twice (the schedule cycles the key bytes).
TEST(ProfileCipher, MatchesOpenSslBlowfishWithSwappedWords) {
  // Skips rather than fails where the reference tool is missing.
  if (!qxtest::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  qxtest::TempDir dir("qxbf");
  DeviceIdentity device = Device(0x31);
  auto key = ProfileCipherKey(device.bytes.data(), device.length);
  std::string plain = "[dvaccount]\rmail=owner@example.com\rpass=x\r";
  // Pads with NULs to whole 8-byte blocks, because both our cipher and OpenSSL run with -nopad
  // here and work only on whole blocks.
  plain.resize(Blowfish::paddedLength(plain.size()), '\0');

  std::string ours = plain;
  Blowfish(key.data(), key.size()).encrypt(reinterpret_cast<uint8_t*>(ours.data()), ours.size());

  std::string swapped = plain;
  SwapGroups(swapped);
  qxtest::writeFile(dir.file("in"), swapped);
  std::string hexKey = Hex(key.data(), 8) + Hex(key.data(), 8);
  // Blowfish sits in OpenSSL's legacy provider, so that provider is loaded next to the default
  // one; -nopad keeps the output exactly as long as the input.
  auto r = qxtest::runCommand({"openssl", "enc", "-bf-ecb", "-nopad", "-provider", "legacy", "-provider", "default",
                               "-K", hexKey, "-in", dir.file("in"), "-out", dir.file("out")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string theirs = qxtest::readFile(dir.file("out"));
  // Swaps OpenSSL's output back, so both results are compared in our byte order.
  SwapGroups(theirs);
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(ours.data()), ours.size()),
            Hex(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()));

  // Decrypting our ciphertext must give back the padded plaintext, NUL padding included.
  std::string back = ours;
  Blowfish(key.data(), key.size()).decrypt(reinterpret_cast<uint8_t*>(back.data()), back.size());
  EXPECT_EQ(back, plain);
}

TEST(ProfileFile, RoundTripKeepsEveryStoredFieldAndNoTunnelField) {
  qxtest::TempDir dir("qxprofile");
  std::string path = dir.file(kProfileFileName), error;
  DeviceIdentity device = Device(1);
  ProfileRecord saved = FullRecord();
  // Clears the umask, so the 0600 checked below is the mode SaveProfile chose itself and not one
  // narrowed by the process.
  mode_t old = ::umask(0);
  ASSERT_TRUE(SaveProfile(saved, path, device, error)) << error;
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds only whole cipher blocks.
  EXPECT_EQ(st.st_size % 8, 0);

  std::string text = BuildProfileText(saved);
  EXPECT_EQ(text.find("tunnel"), std::string::npos);
  EXPECT_EQ(text.find("mynode"), std::string::npos);

  ProfileRecord loaded;
  // Preset with a field the file never stores, to show that a load leaves such fields alone.
  loaded[kQgid] = "kept";
  ASSERT_EQ(LoadProfile(loaded, path, device), 1);
  for (ProfileField f : kStoredFields) EXPECT_EQ(loaded[f], saved[f]) << ProfileKey(f);
  EXPECT_EQ(loaded[kQgid], "kept");
  EXPECT_EQ(loaded[kTunnelPassword], "");
  EXPECT_EQ(loaded[kVqhost], "");
}

// Fields are separated by '\r'; the broker endpoint stays in the record but is not part of the
// text.
TEST(ProfileFile, TextOfAFreshRecord) {
  ProfileRecord r;
  SetProfileDefaults(r, "https://b/fcgi-bin/broker.fcgi");
  EXPECT_EQ(BuildProfileText(r),
            "[dvaccount]\rmail=\rpass=\rname=\rMySt=\\My Documents\\MyStorage\\\rpubi=\\My Documents\\public_html\\"
            "\rcard=\rloca=US\rredi=Y\radia=N\ralin=Y\ralou=N\rwebp=N\rdstn=Y\rcfno=0\rcmod=STILL\rgpse=N\rgpss=\r");
  EXPECT_EQ(r[kBrk], "https://b/fcgi-bin/broker.fcgi");
}

// Files made with the cipher directly: each must fail to load and leave
// the record as it was.
TEST(ProfileFile, BadFilesLoadNothing) {
  qxtest::TempDir dir("qxprofile");
  DeviceIdentity device = Device(1);
  auto key = ProfileCipherKey(device.bytes.data(), device.length);
  // Enciphers any text with the right key while skipping SaveProfile's checks, so each case
  // reaches the loader's content checks; writeFile returns 0 on success.
  auto enciphered = [&](const std::string& text) {
    ProfileCipher c;
    c.setKey(key.data(), key.size());
    std::string path = dir.file("made"), error;
    EXPECT_EQ(c.writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error), 0) << error;
    return qxtest::readFile(path);
  };
  std::string good;
  {
    std::string error;
    ASSERT_TRUE(SaveProfile(FullRecord(), dir.file("good"), device, error)) << error;
    good = qxtest::readFile(dir.file("good"));
  }
  std::string otherInstallation;
  {
    std::string error;
    // Same record under another identifier: a different key, so the marker block will not
    // decipher.
    ASSERT_TRUE(SaveProfile(FullRecord(), dir.file("other"), Device(2), error)) << error;
    otherInstallation = qxtest::readFile(dir.file("other"));
  }
  struct Case {
    const char* what;
    std::string bytes;  // the file's content; "-" for no file
  } cases[] = {
      {"no file", "-"},
      {"empty file", ""},
      {"shorter than the marker block", good.substr(0, 5)},
      {"written on another installation", otherInstallation},
      {"right marker, text not starting [dvaccount]", enciphered("[other]\rmail=a@b\r")},
      {"right marker, empty text", enciphered("")},
      {"not UTF-8", enciphered("[dvaccount]\rname=\xC0\xAF\r")},
      {"NUL inside the text", enciphered(std::string("[dvaccount]\rmail=a\0b\r", 21))},
      {"over 64 KiB", enciphered("[dvaccount]\rname=" + std::string(70000, 'x') + "\r")},
      {"damaged marker", std::string(8, '\x55') + good.substr(8)},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(kProfileFileName);
    ::unlink(path.c_str());
    if (c.bytes != "-") qxtest::writeFile(path, c.bytes);
    ProfileRecord r = FullRecord();
    // Marks the record, so any partial load before a refusal would show up.
    r[kMail] = "unchanged";
    std::string why;
    // LoadProfile returns 0 for a refusal and 1 for a load, and must give a reason for each
    // refusal.
    EXPECT_EQ(LoadProfile(r, path, device, &why), 0) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(r[kMail], "unchanged") << c.what;
  }
}

TEST(ProfileFile, PartialFilesAndMissingKeys) {
  qxtest::TempDir dir("qxprofile");
  DeviceIdentity device = Device(9);
  auto key = ProfileCipherKey(device.bytes.data(), device.length);
  std::string path = dir.file(kProfileFileName), error;
  ProfileCipher c;
  c.setKey(key.data(), key.size());

  // No "\rdstn=": dstn loads as "Y"; a missing key loads empty.
  std::string text = "[dvaccount]\rmail=a@b.example\rname=N\r";
  ASSERT_EQ(c.writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error), 0) << error;
  ProfileRecord r = FullRecord();
  ASSERT_EQ(LoadProfile(r, path, device), 1);
  EXPECT_EQ(r[kMail], "a@b.example");
  EXPECT_EQ(r[kDstn], "Y");
  EXPECT_EQ(r[kPass], "");
  EXPECT_EQ(r[kPubi], "");

  // A tail shorter than a block: the whole blocks still load.
  std::string file = qxtest::readFile(path);
  // Three stray bytes are less than a block and are ignored.
  qxtest::writeFile(path, file + "xyz");
  ProfileRecord r2;
  ASSERT_EQ(LoadProfile(r2, path, device), 1);
  EXPECT_EQ(r2[kName], "N");

  // A truncated file (a block of the text gone) loads what is left of the
  // text; the cut value ends where the text ends.
  qxtest::writeFile(path, file.substr(0, 8 + 24));
  ProfileRecord r3;
  ASSERT_EQ(LoadProfile(r3, path, device), 1);
  EXPECT_EQ(r3[kMail], "a@b.exa");  // 24 bytes: "[dvaccount]\rmail=" and 7 more
  // The name lay beyond the cut, so it loads empty like a missing key.
  EXPECT_EQ(r3[kName], "");
}

TEST(ProfileFile, ValuesWithLineBreaksAreRefused) {
  qxtest::TempDir dir("qxprofile");
  std::string path = dir.file(kProfileFileName), error;
  DeviceIdentity device = Device(3);
  ASSERT_TRUE(SaveProfile(FullRecord(), path, device, error)) << error;
  std::string before = qxtest::readFile(path);
  // The first value would inject a pass line, the second breaks a line, and the third is a lone
  // byte that is not valid UTF-8.
  for (const char* bad : {"a\rpass=evil", "a\nb", "\xFF"}) {
    ProfileRecord r = FullRecord();
    r[kName] = bad;
    EXPECT_FALSE(SaveProfile(r, path, device, error));
    // The error names the field that was refused.
    EXPECT_NE(error.find("name"), std::string::npos) << error;
    // A refused save leaves the earlier file byte for byte.
    EXPECT_EQ(qxtest::readFile(path), before);
  }
  EXPECT_TRUE(IsValidProfileValue("Jürgen"));
  // An embedded NUL is refused as well.
  EXPECT_FALSE(IsValidProfileValue(std::string("a\0b", 3)));
}

// Only a file that loads back is written: at the reader's limit it is
// saved, a byte of text more and the old file stays.
TEST(ProfileFile, SaveWritesNothingTheLoadWouldRefuse) {
  qxtest::TempDir dir("qxprofile");
  std::string path = dir.file(kProfileFileName), error;
  DeviceIdentity device = Device(5);
  ProfileRecord r = FullRecord();
  r[kName].clear();
  // Measures the text without the name, so that the name can fill it exactly: with a limit L and
  // the rest R, the name gets L-8-R bytes and marker plus text come to L.
  const std::size_t rest = BuildProfileText(r).size();
  ASSERT_LT(rest, kMaxProfileFile - 8);
  r[kName] = std::string(kMaxProfileFile - 8 - rest, 'n');
  ASSERT_TRUE(SaveProfile(r, path, device, error)) << error;
  EXPECT_EQ(qxtest::readFile(path).size(), kMaxProfileFile);
  ProfileRecord loaded;
  ASSERT_EQ(LoadProfile(loaded, path, device), 1);
  EXPECT_EQ(loaded[kName], r[kName]);

  const std::string before = qxtest::readFile(path);
  // One byte more than the limit; the error states the limit.
  r[kName] += "n";
  EXPECT_FALSE(SaveProfile(r, path, device, error));
  EXPECT_NE(error.find(std::to_string(kMaxProfileFile)), std::string::npos) << error;
  EXPECT_EQ(qxtest::readFile(path), before);
}

TEST(ProfileFile, NoDeviceIdentifierNoFile) {
  qxtest::TempDir dir("qxprofile");
  std::string path = dir.file(kProfileFileName), error, why;
  // A default identity holds no identifier bytes, so neither the save nor the load may go ahead.
  DeviceIdentity none;
  EXPECT_FALSE(SaveProfile(FullRecord(), path, none, error));
  EXPECT_FALSE(qxtest::readFile(path).size());
  ProfileRecord r;
  EXPECT_EQ(LoadProfile(r, path, none, &why), 0);
  EXPECT_NE(why.find("identifier"), std::string::npos);
}

// A save that runs into the file-size limit half-way reports it and leaves
// the old file whole, with no temporary file behind.
TEST(ProfileFile, FailedSaveLeavesTheOldFileWhole) {
  qxtest::TempDir dir("qxprofile");
  std::string path = dir.file(kProfileFileName), error;
  DeviceIdentity device = Device(4);
  ASSERT_TRUE(SaveProfile(FullRecord(), path, device, error)) << error;
  std::string before = qxtest::readFile(path);

  ProfileRecord bigger = FullRecord();
  bigger[kName] = std::string(4000, 'n');
  // Ignores SIGXFSZ, so that going past RLIMIT_FSIZE makes the write fail with EFBIG, whose text
  // is "File too large", instead of killing the test process.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 1024 bytes is below what the 4000-byte name needs, so the write stops part way.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = SaveProfile(bigger, path, device, error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(qxtest::readFile(path), before);
  // The listing with -A shows hidden files too, so a temporary file left behind would appear here.
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", dir.path()}).output, std::string(kProfileFileName) + "\n");
  ProfileRecord r;
  // The old file still loads in full after the failed save.
  ASSERT_EQ(LoadProfile(r, path, device), 1);
  EXPECT_EQ(r[kName], FullRecord()[kName]);
}

}  // namespace
