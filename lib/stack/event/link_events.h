// The link-event filter (-3): notes on an interface's link-event list. A
// post of hint 2 (link down) activates notes that asked for it; hint
// 0x80000000 (interface gone) ends them with end of file and one-shot.
#pragma once

#include "lib/stack/event/event.h"

namespace Kstn::System::Net {

extern const event_filter_operations link_event_filter;
// Attaches a note registered with filter -3 to the interface's list (22
// for any other filter).
int link_event_attach(event_note_list* list, event_note* note);

}  // namespace Kstn::System::Net
