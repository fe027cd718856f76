# messages: envelopes, proof of work, payload codec, queue, filters (eth/p2p/rlpx_protocols/whisper/whisper_types).
set(WHISPER_TYPES src/eth/p2p/rlpx_protocols/whisper/whisper_types)
ruvo_layer(messages
  SOURCES
    ${WHISPER_TYPES}/clock.cpp
    ${WHISPER_TYPES}/envelope.cpp
    ${WHISPER_TYPES}/payload.cpp
    ${WHISPER_TYPES}/queue.cpp
    ${WHISPER_TYPES}/filters.cpp
  # The node's relaying role: named by the configuration as well as by Ruvo.
  HEADERS
    src/eth/p2p/rlpx_protocols/ruvo_mode.hpp
  DEPS base logging crypto keys
)

set(WHISPER_TYPES_TESTS tests/eth/p2p/rlpx_protocols/whisper/whisper_types)
ruvo_test(test_messages
  SOURCES
    ${WHISPER_TYPES_TESTS}/clock_test.cpp
    ${WHISPER_TYPES_TESTS}/envelope_test.cpp
    ${WHISPER_TYPES_TESTS}/payload_test.cpp
    ${WHISPER_TYPES_TESTS}/queue_test.cpp
    ${WHISPER_TYPES_TESTS}/filters_test.cpp
  DEPS messages OpenSSL::Crypto)

ruvo_bench(bench_messages SOURCES bench/messages_bench.cpp DEPS messages)

ruvo_fuzz(payload_decode SOURCES fuzz/payload_decode.cpp DEPS messages)
