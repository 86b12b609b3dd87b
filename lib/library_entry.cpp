// libQXStack.so's load and unload.
//
// Loading builds the process's SDK object (OpenSSL first, see
// lib/sdk/sdk_instance.cpp) through the static initialisation of the SDK
// layer, which the library links whole. Unloading (dlclose, or the end of
// the process) runs the SDK's clean-up, registered by its first Initialise:
// the disconnect handler is unregistered, the tunnel ends (disconnect
// frame, transports closed, worker threads joined), the client is
// withdrawn from the stack's output and deleted, and the stack's threads
// (input queues, timer dispatchers and monitor) stop and are joined; a
// stack started without that clean-up is stopped when the SDK object is
// destroyed. Nothing in the library uses thread-local storage with a
// destructor (one registered by any thread would keep the library mapped;
// the exports test checks that none is), so dlclose really unmaps it.
//
// There is no per-thread attach or detach work, so no entry function is
// needed beyond that.
#include "lib/sdk/include/QuexwayCreator.h"
