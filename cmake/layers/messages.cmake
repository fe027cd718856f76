# messages: envelopes, proof of work, payload codec, queue, filters (eth/p2p/rlpx_protocols/whisper/whisper_types).
# Defined with ruvo_layer(messages SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
