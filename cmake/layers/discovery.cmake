# discovery: enode URLs, routing table, discovery v4 over UDP (eth/p2p/enode, kademlia, discovery).
ruvo_layer(discovery
  SOURCES
    src/eth/p2p/enode.cpp
    src/eth/p2p/kademlia.cpp
    src/eth/p2p/routing_table.cpp
    src/eth/p2p/discovery_packets.cpp
    src/eth/p2p/discovery.cpp
  HEADERS
    src/eth/p2p/detail/sorting.hpp
  DEPS base runtime logging crypto keys
)

ruvo_test(test_discovery
  SOURCES
    tests/eth/p2p/enode_test.cpp
    tests/eth/p2p/kademlia_test.cpp
    tests/eth/p2p/discovery_test.cpp
  DEPS discovery)

ruvo_bench(bench_discovery SOURCES bench/bench_discovery.cpp DEPS discovery)

ruvo_fuzz(enode_parse SOURCES fuzz/enode_parse.cpp DEPS discovery)
ruvo_fuzz(discovery_packet SOURCES fuzz/discovery_packet.cpp DEPS discovery)
