// The Blowfish block cipher (16 rounds, the published key schedule), used
// in ECB mode by the profile file. Each 8-byte block is read as two 32-bit
// words in little-endian byte order, the first being the left half, and
// written back the same way; the published cipher reads them big-endian,
// so this is not byte-compatible with other Blowfish ECB output unless
// each 4-byte group is swapped before and after.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovemark::phone {

extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];

class Blowfish {
 public:
  static constexpr std::size_t kBlockSize = 8;

  // A key of 1 to 56 bytes; the bytes are cycled over the P-array in
  // big-endian groups of four.
  Blowfish(const uint8_t* key, std::size_t length);
  ~Blowfish();

  // Length rounded up to a multiple of 8.
  static std::size_t paddedLength(std::size_t length);

  // In place over whole blocks; length must be a multiple of 8.
  void encrypt(uint8_t* data, std::size_t length) const;
  void decrypt(uint8_t* data, std::size_t length) const;

  void encryptBlock(uint32_t& left, uint32_t& right) const;
  void decryptBlock(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t round(uint32_t x) const;
  // Each 8-byte block through block, read and written back little-endian.
  void apply(uint8_t* data, std::size_t length, void (Blowfish::*block)(uint32_t&, uint32_t&) const) const;

  uint32_t p_[18];
  uint32_t s_[4][256];
};

}  // namespace dovemark::phone
