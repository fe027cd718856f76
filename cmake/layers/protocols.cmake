# protocols: Ruvo, Whisper, the queue-sharing bridge (eth/p2p/rlpx_protocols/).
# Defined with ruvo_layer(protocols SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
