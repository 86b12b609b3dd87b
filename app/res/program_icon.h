// The program icon as PNG files (largest first), for the window's icon.
#pragma once

#include <vector>

namespace dovemark::res {

const std::vector<std::vector<unsigned char>>& ProgramIconPngs();

}  // namespace dovemark::res
