// The key errors, apart from the curve library, so that the key-free reader of
// public-key texts (the RPC client side) raises what the library's parser does.
#pragma once

#include "toolbin/errors.hpp"

namespace eth::keys {

// Not recoverable errors: they derive from the root, not from CatchableError.
using ErrorRoot = toolbin::Error;
TB_DECLARE_ERROR(EthKeysException, ErrorRoot);
TB_DECLARE_ERROR(Secp256k1Exception, ErrorRoot);

}  // namespace eth::keys
