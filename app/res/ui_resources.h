// The program's dialog templates, menu bars and status bitmaps as data,
// with the string table behind them: what the user-interface model builds
// every window from.
#pragma once

#include "app/res/resource_ids.h"
#include "platform/ui/resources.h"

namespace dovemark::res {

const platform::ui::ResourceSource& ProgramResources();

}  // namespace dovemark::res
