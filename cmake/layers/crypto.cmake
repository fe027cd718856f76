# crypto: Keccak, SHA-256, HMAC, PBKDF2, AES modes, random source (ciphra/).
# It links no outside library: the keys and ECIES, which need libsecp256k1,
# are the layer above (keys.cmake), so that the RPC client side can take the
# random source and the digests without the curve library.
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
  DEPS base logging)

ruvo_test(test_crypto
  SOURCES
    tests/ciphra/hash_test.cpp
    tests/ciphra/mac_test.cpp
    tests/ciphra/sysrand_test.cpp
    tests/ciphra/aes_test.cpp
    tests/ciphra/oracle_test.cpp
  DEPS crypto OpenSSL::Crypto)

ruvo_bench(bench_crypto
  SOURCES bench/bench_crypto.cpp
  DEPS crypto OpenSSL::Crypto)
