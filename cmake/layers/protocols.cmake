# protocols: Ruvo, Whisper, the queue-sharing bridge (eth/p2p/rlpx_protocols/).
set(RLPX_PROTOCOLS src/eth/p2p/rlpx_protocols)
ruvo_layer(protocols
  SOURCES
    ${RLPX_PROTOCOLS}/relay_common.cpp
    ${RLPX_PROTOCOLS}/seal_worker.cpp
    ${RLPX_PROTOCOLS}/ruvo_protocol.cpp
    ${RLPX_PROTOCOLS}/whisper_protocol.cpp
    ${RLPX_PROTOCOLS}/ruvo_bridge.cpp
  HEADERS
    ${RLPX_PROTOCOLS}/shh_records.hpp
    ${RLPX_PROTOCOLS}/private/envelope_relay.hpp
  DEPS base runtime logging messages discovery devp2p)

set(RLPX_PROTOCOLS_TESTS tests/eth/p2p/rlpx_protocols)
ruvo_test(test_protocols
  SOURCES
    ${RLPX_PROTOCOLS_TESTS}/relay_common_test.cpp
    ${RLPX_PROTOCOLS_TESTS}/ruvo_status_test.cpp
    ${RLPX_PROTOCOLS_TESTS}/seal_worker_test.cpp
    ${RLPX_PROTOCOLS_TESTS}/protocol_session_test.cpp
    ${RLPX_PROTOCOLS_TESTS}/ruvo_rules_test.cpp
    ${RLPX_PROTOCOLS_TESTS}/protocol_node_test.cpp
  DEPS protocols)

ruvo_bench(bench_protocols SOURCES bench/bench_protocols.cpp DEPS protocols)
ruvo_fuzz(ruvo_messages SOURCES fuzz/ruvo_messages.cpp DEPS protocols)
