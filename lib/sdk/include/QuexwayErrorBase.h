// The SDK's error codes and the interface every object handed to an
// application reports through.
//
// Each reporting operation clears the calling thread's code on the object
// it was called on and leaves at most one code there; the caller reads it
// with GetLastError on the same thread, right after the operation. Codes
// are kept per object and per thread: a thread that never called into an
// object reads QX_ERROR_SUCCESS from it, and threads never see each other's
// codes.
#pragma once

#define QX_SDK_EXPORT __attribute__((visibility("default")))

namespace Kstn::QX {

enum QuexwayErrorCode : int {
  QX_ERROR_SUCCESS = 0,
  QX_ERROR_NOT_INITIALISED = 2,
  QX_ERROR_INPUT_VALUE = 3,
  QX_ERROR_SYSTEM = 4,
  QX_ERROR_NOTENOUGH_MEMORY = 5,
  QX_ERROR_SESSION_ERROR = 6,
  QX_ERROR_RESOURCE_BUSY = 7,
  QX_ERROR_SAME_USER_CONN = 8,
  QX_ERROR_SRV_INNTERNALERR = 9,
  QX_ERROR_MAINTENANCE = 10,
  QX_ERROR_SSL_HANDSHAKE = 11,
  QX_ERROR_SRV_CRT = 12,
  QX_ERROR_CLNT_CRT = 13,
  QX_ERROR_AUTH = 14,
  QX_ERROR_UNKNOWN_CA = 15,
  QX_ERROR_NO_CIPHER = 16,
  QX_ERROR_BROKER_URI = 17,
  QX_ERROR_PROXY_SETTING = 18,
  QX_ERROR_PROXY_AUTH = 19,
  QX_ERROR_QX_VERSION = 20,
  QX_ERROR_DISCONN = 21,
  QX_ERROR_NOTENOUGH_PORT = 22,
  QX_ERROR_DUP_PORT = 23,
  QX_ERROR_TIMEOUT = 24,
  QX_ERROR_INVALIDSOCKET = 25,
  QX_ERROR_OUTOFRESOURCE = 26,
  QX_ERROR_SELECTNOEVENT = 27,  // defined; no operation returns it
  QX_ERROR_NOTSUPPORTED = 28,
  QX_ERROR_WOULDBLOCK = 29,
  QX_ERROR_SOCKETCLOSED = 30,
  QX_ERROR_UNKNOWN = 31,
  QX_ERROR_SIZE_OVER = 32,
  QX_ERROR_CONREFUSED = 33,
  QX_ERROR_ISCONN = 34,
  QX_ERROR_CONN_OVER = 35,  // defined; no operation returns it
  QX_ERROR_NO_CONNECT = 36,
  QX_ERROR_NO_DNS_SERVER = 37,
  QX_ERROR_OUTSIDESUPPORT_FAMILY = 38,
  QX_ERROR_OUTSIDESUPPORT_SOCKET = 39,
  QX_ERROR_NOT_SUPPORT_SOCKET = 40,
  QX_ERROR_NO_NAME = 41,
  QX_ERROR_NO_DATA = 42,  // defined; no operation returns it
};

class QX_SDK_EXPORT IQuexwayErrorBase {
 public:
  // The calling thread's code on this object (a QuexwayErrorCode).
  virtual int GetLastError() = 0;
  virtual ~IQuexwayErrorBase();

 protected:
  IQuexwayErrorBase();
  IQuexwayErrorBase(const IQuexwayErrorBase&);
  IQuexwayErrorBase& operator=(const IQuexwayErrorBase&);
};

}  // namespace Kstn::QX
