# keys: secp256k1 keys, recoverable signatures, ECDH and ECIES (eth/keys/,
# eth/p2p/ecies). The one layer that links libsecp256k1.
ruvo_layer(keys
  SOURCES
    src/eth/keys/libsecp256k1.cpp
    src/eth/keys.cpp
    src/eth/p2p/ecies.cpp
  DEPS base logging crypto
  LIBS PkgConfig::SECP256K1)

ruvo_test(test_keys
  SOURCES
    tests/eth/keys_test.cpp
    tests/eth/p2p/ecies_test.cpp
    tests/ciphra/log_text_test.cpp
  DEPS keys OpenSSL::Crypto)

ruvo_fuzz(crypto_parsers
  SOURCES fuzz/crypto_parsers.cpp
  DEPS keys)
