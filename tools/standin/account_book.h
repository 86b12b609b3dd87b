// The stand-in's account book: the tunnel accounts and the users of the
// account web API as a file that outlives the program, as a node
// service's own records do. A user who signs up, changes a password or a
// node name is still there at the next start.
//
// The file is a configuration file of [account NAME] and [user MAIL]
// sections (a tunnel account's password as password_hex, so that any text
// survives the trip; a user's only as a salted hash, password_hash); it
// is read after the configuration, so its accounts win, and
// written whole (a new file renamed over the old) at every start and
// after every change the account web API makes.
#pragma once

#include <string>

namespace qxstandin {

struct Config;

// The book's text for the accounts and users of config.
std::string accountBookText(const Config& config);

// Reads the book into config when the file exists ("" also when it does
// not); else the error ("file:line: ...").
std::string loadAccountBook(Config& config, const std::string& path);

// Writes the book; false with the reason.
bool writeAccountBook(const Config& config, const std::string& path, std::string& error);

// Lower-case hexadecimal of the bytes of text, and back (false for text
// that is not an even number of hexadecimal digits).
std::string toHex(const std::string& text);
bool fromHex(const std::string& hex, std::string& out);

}  // namespace qxstandin
