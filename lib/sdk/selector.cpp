// Selector placeholder until the stack's event queues are reachable from
// the SDK: no selector can be made yet.
#include "lib/sdk/include/IQuexwaySelector.h"
#include "lib/sdk/quexway_sdk.h"

namespace Kstn::QX::Sdk {

IQuexwaySelector* NewSelector(QuexwaySdk&) { return nullptr; }

IQuexwaySocket* QuexwaySdk::CreateSocket(int, uint16_t) {
  ClearLastError();
  if (GetState() != QX_STATE_CONNECTED) {
    SetLastError(QX_ERROR_DISCONN);
    return nullptr;
  }
  SetLastError(QX_ERROR_NOTSUPPORTED);
  return nullptr;
}

}  // namespace Kstn::QX::Sdk
