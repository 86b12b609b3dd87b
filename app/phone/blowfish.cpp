/*
 * Keeps OpenSSL's Blowfish key schedule in a heap-held Schedule and runs ECB in place over 8-byte
 * blocks. Each block's halves are loaded as little-endian words before the block call and stored
 * back the same way; encrypt and decrypt differ only in apply's direction flag.
 */
#include "app/phone/blowfish.h"

// OpenSSL 3 keeps the block-level Blowfish calls among its deprecated ones;
// they are the only ones that take the two halves as words, which is what
// the profile's little-endian reading needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cassert>
#include <climits>

namespace dovemark::phone {
namespace {

// Byte 0 is the least significant: bytes 01 02 03 04 give 0x04030201.
uint32_t LoadLittle(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void StoreLittle(uint8_t* b, uint32_t v) {
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}

}  // namespace

struct Blowfish::Schedule {
  BF_KEY key;
};

Blowfish::Blowfish(const uint8_t* key, std::size_t length) : schedule_(std::make_unique<Schedule>()) {
  // BF_set_key takes the length as an int, so it must fit one.
  assert(length > 0 && length <= INT_MAX);
  BF_set_key(&schedule_->key, static_cast<int>(length), key);
}

// Wipes the key schedule so it does not linger in freed memory.
Blowfish::~Blowfish() { OPENSSL_cleanse(&schedule_->key, sizeof schedule_->key); }

// Rounds up: 13 gives (13+7)/8*8 = 16, 16 stays 16, 0 stays 0.
std::size_t Blowfish::paddedLength(std::size_t length) { return (length + kBlockSize - 1) / kBlockSize * kBlockSize; }

void Blowfish::encrypt(uint8_t* data, std::size_t length) const { apply(data, length, true); }

void Blowfish::decrypt(uint8_t* data, std::size_t length) const { apply(data, length, false); }

void Blowfish::apply(uint8_t* data, std::size_t length, bool encipher) const {
  assert(length % kBlockSize == 0);
  for (std::size_t at = 0; at + kBlockSize <= length; at += kBlockSize) {
    // halves[0] is the left half, read from the block's first four bytes.
    BF_LONG halves[2] = {LoadLittle(data + at), LoadLittle(data + at + 4)};
    if (encipher)
      BF_encrypt(halves, &schedule_->key);
    else
      BF_decrypt(halves, &schedule_->key);
    // BF_LONG may be wider than 32 bits; only its low 32 are stored.
    StoreLittle(data + at, static_cast<uint32_t>(halves[0]));
    StoreLittle(data + at + 4, static_cast<uint32_t>(halves[1]));
  }
}

}  // namespace dovemark::phone
