# devp2p: handshake, frames, sessions, protocol registry, peer pool, node object (eth/p2p/).
ruvo_layer(devp2p
  SOURCES
    src/eth/p2p/auth.cpp
    src/eth/p2p/rlpxcrypt.cpp
    src/eth/async_utils.cpp
    src/eth/common/utils.cpp
    src/eth/common/eth_types.cpp
    src/eth/p2p/p2p_backends_helpers.cpp
    src/eth/p2p/rlpx.cpp
  HEADERS
    src/eth/p2p/private/p2p_types.hpp
    src/eth/p2p/p2p_protocol_dsl.hpp
  DEPS base runtime logging crypto discovery)

ruvo_test(test_devp2p
  SOURCES
    tests/eth/p2p/rlpx_fixtures.cpp
    tests/eth/p2p/auth_test.cpp
    tests/eth/p2p/rlpxcrypt_test.cpp
    tests/eth/p2p/session_protocols.cpp
    tests/eth/p2p/registry_test.cpp
    tests/eth/p2p/session_test.cpp
    tests/eth/p2p/setup_test.cpp
    tests/eth/async_utils_test.cpp
  DEPS devp2p)

ruvo_bench(bench_rlpx
  SOURCES bench/bench_rlpx.cpp
  DEPS devp2p OpenSSL::Crypto)

ruvo_fuzz(rlpx_auth
  SOURCES fuzz/rlpx_auth.cpp
  DEPS devp2p)

ruvo_fuzz(rlpx_frame
  SOURCES fuzz/rlpx_frame.cpp
  DEPS devp2p)

ruvo_bench(bench_session
  SOURCES bench/bench_session.cpp
  DEPS devp2p)
