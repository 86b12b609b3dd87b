/*
 * Loads the three region display names from the string table, in the order of kLocationCodes.
 */
#include "app/phone/process_objects.h"

#include "app/res/string_table.h"

namespace dovemark::phone {

void ProcessObjects::FillLocationNames() {
  // Entry i names kLocationCodes[i], so this order must match that table.
  locationNames = {res::loadResourceString(res::IDS_REGION_JAPAN), res::loadResourceString(res::IDS_REGION_US),
                   res::loadResourceString(res::IDS_REGION_CHINA)};
}

}  // namespace dovemark::phone
