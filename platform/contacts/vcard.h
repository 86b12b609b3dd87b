// The contact chooser's address book: a vCard file (versions 2.1, 3.0
// and 4.0) read for each contact's name and first e-mail address. Folded
// lines are joined, property groups ("item1.EMAIL") and parameters
// ("EMAIL;TYPE=work") are understood, names are case-insensitive. A card
// without its END line, or an address with a CR, LF or control
// character, gives no address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::contacts {

struct Contact {
  std::string name;   // FN, else the parts of N
  std::string email;  // the first EMAIL, "" when it has none
};

// The largest address book read (bytes) and the most contacts kept.
inline constexpr size_t kMaxVCardFile = 1 << 20;
inline constexpr size_t kMaxContacts = 2000;

std::vector<Contact> ParseVCards(std::string_view text);
// False with the reason when the file cannot be read or is too large.
bool LoadVCardFile(const std::string& path, std::vector<Contact>& out, std::string& error);

}  // namespace platform::contacts
