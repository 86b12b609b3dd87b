// Waits, with a time-out, until one of several SDK sockets can be read or
// written, and reports a lost tunnel. Made by QuexwayCreator::CreateSelector;
// the application frees it with delete. One thread uses a selector at a time.
#pragma once

#include "IQuexwaySocket.h"

namespace Kstn::QX::Sdk {

class QX_SDK_EXPORT IQuexwaySelector : public Kstn::QX::IQuexwayErrorBase {
 public:
  int GetLastError() override = 0;
  ~IQuexwaySelector() override;

  // events: QX_EVENT_READ and/or QX_EVENT_WRITE. 1 or 0.
  virtual int AddSocket(IQuexwaySocket* socket, int events) = 0;
  virtual int RemoveSocket(IQuexwaySocket* socket, int events) = 0;
  // Returns one ready socket with its event bit in *events, or NULL.
  // timeoutMs < 0 waits without limit. A NULL result is read with
  // GetLastError:
  //   QX_ERROR_TIMEOUT   nothing became ready in time
  //   QX_ERROR_DISCONN   the tunnel is not (or no longer) connected
  //   QX_ERROR_SUCCESS   nothing to report (an event of a socket that has
  //                      been removed or closed meanwhile): call Select again
  // A returned socket may carry an error of its own (read with the
  // socket's GetLastError), for instance a refused connection.
  virtual IQuexwaySocket* Select(int* events, int timeoutMs) = 0;

 protected:
  IQuexwaySelector();
  IQuexwaySelector(const IQuexwaySelector&);
  IQuexwaySelector& operator=(const IQuexwaySelector&);
};

}  // namespace Kstn::QX::Sdk
