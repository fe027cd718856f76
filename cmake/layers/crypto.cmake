# crypto: Keccak, SHA-256, HMAC, PBKDF2, AES modes, random source, keys, ECIES (ciphra/, eth/keys/, eth/p2p/ecies).
# Defined with ruvo_layer(crypto SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
