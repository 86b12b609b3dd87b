// Small text helpers of the screens: names from listings as a person
// sees them, message patterns, and host paths built from single
// components (a Linux name may hold "\", which the phone would read as a
// separator, so names never go through a phone path).
#pragma once

#include <string>
#include <string_view>

namespace dovemark::screens {

// A name for the screen: bytes that are not UTF-8, and control
// characters, become U+FFFD. The raw name stays what files are opened by.
std::string DisplayName(std::string_view raw);
// A name as the screens show it on its own (a list's row, a title, the
// File and Send dialogs): DisplayName, each blank it ends with shown as
// "\u2423" (the open box that stands for a blank), so that "notes.txt "
// and "notes.txt" look apart where no quotes mark the name's end.
std::string ShownName(std::string_view raw);

// The pattern with its first "%s" (or "%d") replaced by value.
std::string FormatOnce(const std::string& pattern, const std::string& value);

// Every from replaced by to, the inserted text never searched again.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// The integer a text starts with (blanks, then an optional sign), as the
// phone reads numbers from profile texts; 0 when there is none.
int LeadingInteger(const std::string& text);

// folder + "/" + name, with one "/" between them.
std::string JoinHost(const std::string& hostFolder, const std::string& name);

}  // namespace dovemark::screens
