#pragma once
// The PKCS#11 2.40 vocabulary, from the header that p11-kit ships.
#include <p11-kit/pkcs11.h>

// Marks the few functions the module exports; everything else stays hidden.
#define KR_EXPORT extern "C" __attribute__((visibility("default")))
