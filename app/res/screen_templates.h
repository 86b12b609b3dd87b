// The templates of the settings and gadget pages, the file manager
// screens, the folder selector and the contact chooser.
#pragma once

#include "platform/ui/resources.h"

namespace dovemark::res {

void AddScreenTemplates(platform::ui::ResourceTables& tables);

}  // namespace dovemark::res
