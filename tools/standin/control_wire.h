// The server's side of the control protocol's texts: banners, status and
// multi-line replies, command lines and their fields, and the digests.
// No protocol state lives here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxstandin {

// "NAME/1.0.0.0/PPP/<version>/<status> ...\r\n"; without a version the
// banner has only "NAME/1.0.0.0" so that the client reads version 0.
std::string pppBanner(const std::string& name, std::optional<int> version, int status);
// Two CR LF: a greeting line, then the status line.
std::string hubBanner(const std::string& name, int status);

// "<status> <reason>\r\n": a reply with no lines, or a failure.
std::string statusReply(int status);
// "<status> <text>\r\n": a reply with exactly one line.
std::string oneLineReply(int status, const std::string& text);
// "<status> OK\r\n", every line with CR LF, then ".\r\n" unless unterminated.
std::string multiLineReply(int status, const std::vector<std::string>& lines, bool unterminated);

// A command line split into its verb and the rest after one blank.
struct CommandLine {
  std::string verb;
  std::string rest;
  bool hasRest = false;
};
CommandLine splitCommand(std::string_view line);

// The values of "<...>" fields in order; nullopt when a "<" has no ">".
std::optional<std::vector<std::string>> bracketFields(std::string_view text);

// The PPP UA "UA name/version/WindowsMobile/PPP/n" after the verb.
struct PppUa {
  std::string name, version, os, kind;
  int protocolVersion = -1;
};
std::optional<PppUa> parsePppUa(std::string_view rest);

std::string md5Hex(std::string_view data);
// n random bytes from the CSPRNG as 2n lower-case hexadecimal characters.
std::string randomHex(std::size_t bytes);
bool isLowerHex(std::string_view text);

// Makes CR and LF visible for transcripts.
std::string visible(std::string_view text);

}  // namespace qxstandin
