// The errors of RLP encoding and decoding.
#pragma once

#include "toolbin/errors.hpp"

namespace eth::rlp {

// What callers catch for bad RLP input; only its kinds are raised.
TB_DECLARE_ERROR(RlpError, toolbin::CatchableError);
// The input is cut short or a length prefix is not canonical.
TB_DECLARE_ERROR(MalformedRlpError, RlpError);
// A length field that does not fit a signed 64-bit size.
TB_DECLARE_ERROR(UnsupportedRlpError, RlpError);
// The item is of the wrong kind, or too large, for what was asked.
TB_DECLARE_ERROR(RlpTypeMismatch, RlpError);

// finish() while a started list still expects items: a programming error of
// the writer's caller, so it is not recoverable.
TB_DECLARE_ERROR(PrematureFinalizationError, toolbin::Error);

}  // namespace eth::rlp
