// TEMPORARY: stands in for the key layer until it lands; removed then.
#pragma once

#include <string>
#include <string_view>

#include "toolbin/bytes.hpp"
#include "toolbin/errors.hpp"

namespace ruvo::standin {

struct PrivateKey {
  toolbin::ByteArray<32> data{};
};
struct PublicKey {
  toolbin::ByteArray<64> data{};
};
struct KeyPair {
  PrivateKey seckey;
  PublicKey pubkey;
};
using toolbin::Error;
TB_DECLARE_ERROR(EthKeysException, Error);

PrivateKey initPrivateKey(std::string_view text);
PublicKey getPublicKey(const PrivateKey& key);
KeyPair newKeyPair();
std::string toHex(const PublicKey& key);

}  // namespace ruvo::standin
