// Texts and a reader shared by the tests of the RPC hex texts.
#pragma once

#include <string>

#include "ostrel/rpc/hexstrings.hpp"

namespace testsupport {

// The generator point: the public key of the private key 1.
inline const std::string kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
inline const std::string kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// The error text of reading `n` as T, or "(accepted)".
template <class T>
std::string readError(const ostrel::Json& n, const std::string& argName = "p") {
  try {
    (void)ostrel::unpackArg<T>(n, argName);
  } catch (const toolbin::ValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace testsupport
