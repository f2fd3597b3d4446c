#pragma once
// The module-wide state between load and unload.
#include <sys/types.h>

#include "common/pkcs11_types.h"

namespace kr {

class cryptoki_core;

// The live core; NULL while the module is not initialised. Written only by
// C_Initialize and C_Finalize.
extern cryptoki_core* core_instance;

// The process that ran the last C_Initialize; -1 before the first.
extern pid_t initialized_pid;

CK_RV initialize_module(CK_VOID_PTR pInitArgs);
CK_RV finalize_module(CK_VOID_PTR pReserved);

}  // namespace kr
