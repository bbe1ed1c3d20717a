#pragma once
// The whole security layer: keychain items, access control, keys, random
// bytes, digests, AES-GCM, authentication contexts and the test switches.

#include "security/CommonDigest.h"
#include "security/CryptoKit.h"
#include "security/LAContext.h"
#include "security/SecAccessControl.h"
#include "security/SecBase.h"
#include "security/SecItem.h"
#include "security/SecKey.h"
#include "security/SecRandom.h"
#include "security/SecTestHooks.h"
