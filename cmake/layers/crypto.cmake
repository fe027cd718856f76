# crypto: Keccak, SHA-256, HMAC, PBKDF2, AES modes, random source, keys, ECIES (ciphra/, eth/keys/, eth/p2p/ecies).
ruvo_layer(crypto
  SOURCES
    src/ciphra/utils.cpp
    src/ciphra/cpu.cpp
    src/ciphra/keccak.cpp
    src/ciphra/sha2.cpp
    src/ciphra/hash.cpp
    src/ciphra/hmac.cpp
    src/ciphra/pbkdf2.cpp
    src/ciphra/sysrand.cpp
    src/ciphra/rijndael.cpp
    src/ciphra/bcmode.cpp
    src/ciphra/detail/aesni.cpp
    src/eth/keys/libsecp256k1.cpp
    src/eth/keys.cpp
    src/eth/p2p/ecies.cpp
  DEPS base logging
  LIBS PkgConfig::SECP256K1)

ruvo_test(test_crypto
  SOURCES
    tests/ciphra/hash_test.cpp
    tests/ciphra/mac_test.cpp
    tests/ciphra/sysrand_test.cpp
    tests/ciphra/aes_test.cpp
    tests/ciphra/oracle_test.cpp
    tests/eth/keys_test.cpp
    tests/eth/p2p/ecies_test.cpp
    tests/ciphra/log_text_test.cpp
  DEPS crypto OpenSSL::Crypto)

ruvo_bench(bench_crypto
  SOURCES bench/bench_crypto.cpp
  DEPS crypto OpenSSL::Crypto)

ruvo_fuzz(crypto_parsers
  SOURCES fuzz/crypto_parsers.cpp
  DEPS crypto)
