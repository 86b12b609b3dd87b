#include "app/phone/blowfish.h"

#include <openssl/crypto.h>

#include <cassert>
#include <cstring>

namespace dovemark::phone {
namespace {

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

Blowfish::Blowfish(const uint8_t* key, std::size_t length) {
  assert(length > 0);
  std::memcpy(p_, kBlowfishInitP, sizeof p_);
  std::memcpy(s_, kBlowfishInitS, sizeof s_);
  std::size_t at = 0;
  for (uint32_t& p : p_) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      word = word << 8 | key[at];
      at = (at + 1) % length;
    }
    p ^= word;
  }
  uint32_t left = 0, right = 0;
  for (std::size_t i = 0; i < 18; i += 2) {
    encryptBlock(left, right);
    p_[i] = left;
    p_[i + 1] = right;
  }
  for (auto& box : s_)
    for (std::size_t i = 0; i < 256; i += 2) {
      encryptBlock(left, right);
      box[i] = left;
      box[i + 1] = right;
    }
}

Blowfish::~Blowfish() {
  OPENSSL_cleanse(p_, sizeof p_);
  OPENSSL_cleanse(s_, sizeof s_);
}

std::size_t Blowfish::paddedLength(std::size_t length) { return (length + kBlockSize - 1) / kBlockSize * kBlockSize; }

uint32_t Blowfish::round(uint32_t x) const {
  return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
}

void Blowfish::encryptBlock(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  for (int i = 0; i < 16; i += 2) {
    l ^= p_[i];
    r ^= round(l);
    r ^= p_[i + 1];
    l ^= round(r);
  }
  l ^= p_[16];
  r ^= p_[17];
  left = r;
  right = l;
}

void Blowfish::decryptBlock(uint32_t& left, uint32_t& right) const {
  uint32_t l = left, r = right;
  for (int i = 17; i > 1; i -= 2) {
    l ^= p_[i];
    r ^= round(l);
    r ^= p_[i - 1];
    l ^= round(r);
  }
  l ^= p_[1];
  r ^= p_[0];
  left = r;
  right = l;
}

void Blowfish::encrypt(uint8_t* data, std::size_t length) const { apply(data, length, &Blowfish::encryptBlock); }

void Blowfish::decrypt(uint8_t* data, std::size_t length) const { apply(data, length, &Blowfish::decryptBlock); }

void Blowfish::apply(uint8_t* data, std::size_t length, void (Blowfish::*block)(uint32_t&, uint32_t&) const) const {
  assert(length % kBlockSize == 0);
  for (std::size_t at = 0; at + kBlockSize <= length; at += kBlockSize) {
    uint32_t l = LoadLittle(data + at), r = LoadLittle(data + at + 4);
    (this->*block)(l, r);
    StoreLittle(data + at, l);
    StoreLittle(data + at + 4, r);
  }
}

}  // namespace dovemark::phone
