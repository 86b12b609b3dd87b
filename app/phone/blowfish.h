// The Blowfish block cipher as the profile file uses it: ECB over whole
// 8-byte blocks, each block read as two 32-bit words in little-endian byte
// order (the first is the left half) and written back the same way. The
// published cipher reads the halves big-endian, so this output matches
// other Blowfish ECB output only with each 4-byte group swapped before and
// after. The cipher itself is OpenSSL's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dovemark::phone {

class Blowfish {
 public:
  static constexpr std::size_t kBlockSize = 8;

  // A key of 1 to 56 bytes (the standard key schedule).
  Blowfish(const uint8_t* key, std::size_t length);
  ~Blowfish();
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // Length rounded up to a multiple of 8.
  static std::size_t paddedLength(std::size_t length);

  // In place over whole blocks; length must be a multiple of 8.
  void encrypt(uint8_t* data, std::size_t length) const;
  void decrypt(uint8_t* data, std::size_t length) const;

 private:
  struct Schedule;
  void apply(uint8_t* data, std::size_t length, bool encipher) const;

  std::unique_ptr<Schedule> schedule_;
};

}  // namespace dovemark::phone
