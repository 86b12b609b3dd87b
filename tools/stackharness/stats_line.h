// The items of the harness's "stats" line: " key=value", a key a counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stackharness {

inline void addStat(std::string& line, std::string_view key, uint64_t value) {
    line += ' ';
    line += key;
    line += '=';
    line += std::to_string(value);
}

}  // namespace stackharness
