// The library's two entry functions.
#pragma once

#include "IQuexwaySdk.h"
#include "IQuexwaySelector.h"

namespace Kstn::QX::Sdk {

class QX_SDK_EXPORT QuexwayCreator {
 public:
  // The process's SDK object: the same pointer on every call, never NULL,
  // usable as soon as the library is loaded. Do not delete it.
  static IQuexwaySdk* CreateSingletonSdk();
  // A new selector, owned by the caller (delete it). NULL before the SDK
  // is initialised or when the stack cannot make one; no error code.
  static IQuexwaySelector* CreateSelector();

  QuexwayCreator& operator=(const QuexwayCreator&);
};

}  // namespace Kstn::QX::Sdk
