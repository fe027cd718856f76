# discovery: enode URLs, routing table, discovery v4 over UDP (eth/p2p/enode, kademlia, discovery).
# Defined with ruvo_layer(discovery SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
