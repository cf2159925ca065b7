// The start and end of the module's life: locking callbacks, mutexes, the slot manager and
// its reader monitor.
#pragma once

#include <p11-kit/pkcs11.h>

namespace moduleLifecycle {
CK_RV initialize(CK_VOID_PTR pInitArgs);
// Everything but forgetting the configuration, which the caller does after its last log line.
CK_RV finalize(CK_VOID_PTR pReserved);
}  // namespace moduleLifecycle
