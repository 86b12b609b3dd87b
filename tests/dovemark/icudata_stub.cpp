// ICU's data library as a broken install leaves it: the entry point ICU
// looks for is there, but holds no data, so every ICU service that needs
// data (the collation among them) fails to open. A test puts its folder
// first in LD_LIBRARY_PATH of a program under test; never part of a
// deliverable.
#include <unicode/utypes.h>

extern "C" {
// Zeros: no valid header, as a truncated or emptied data file would be.
__attribute__((visibility("default"))) extern const char U_ICUDATA_ENTRY_POINT[64];
const char U_ICUDATA_ENTRY_POINT[64] = {};
}
