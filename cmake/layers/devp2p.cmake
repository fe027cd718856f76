# devp2p: handshake, frames, sessions, protocol registry, peer pool, node object (eth/p2p/).
ruvo_layer(devp2p
  SOURCES
    src/eth/p2p/auth.cpp
    src/eth/p2p/rlpxcrypt.cpp
    src/eth/async_utils.cpp
    src/eth/common/utils.cpp
    src/eth/common/eth_types.cpp
    src/eth/p2p/p2p_backends_helpers.cpp
    src/eth/p2p/rlpx_names.cpp
    src/eth/p2p/rlpx_base.cpp
    src/eth/p2p/rlpx_receive.cpp
    src/eth/p2p/rlpx_send.cpp
    src/eth/p2p/rlpx_requests.cpp
    src/eth/p2p/rlpx_setup.cpp
    src/eth/p2p/peer_pool.cpp
    src/eth/p2p.cpp
  HEADERS
    src/eth/p2p/p2p_types.hpp
    src/eth/p2p/private/rlpx_session.hpp
    src/eth/p2p/rlpx.hpp
    src/eth/p2p/p2p_protocol_dsl.hpp
  DEPS base runtime logging crypto keys discovery)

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

# Node objects and the peer pool over loopback sessions (a binary of its own:
# it registers test sub-protocols before its first node).
ruvo_test(test_node
  SOURCES tests/eth/p2p/node_test.cpp
  DEPS devp2p)

ruvo_bench(bench_node
  SOURCES bench/bench_node.cpp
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

ruvo_fuzz(session_messages
  SOURCES fuzz/session_messages.cpp
  DEPS devp2p)
