#pragma once

// What the files that implement Module share.

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto_token_kit/pkcs11/token_backend.h"
#include "platform/os_log/logger.h"

namespace brellis::platform::crypto_token_kit::pkcs11 {

// The module's log ("BrellisPKCS11", "Module").
const os_log::Logger& moduleLog();

// Wipes a PIN held in a string.
void wipe(std::string& secret);
// Wipes a PIN that may be held and leaves none: absent, not empty.
void wipe(std::optional<std::string>& secret);

// The keychain items of the token `identity` among `tokens`; absent when it is not configured.
std::optional<TKTokenKeychainItems> itemsIn(const std::vector<TokenSnapshot>& tokens,
                                            const TokenIdentity& identity);

}  // namespace brellis::platform::crypto_token_kit::pkcs11
