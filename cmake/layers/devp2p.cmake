# devp2p: handshake, frames, sessions, protocol registry, peer pool, node object (eth/p2p/).
# Defined with ruvo_layer(devp2p SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
