# api: the node's shh_ JSON-RPC API (ostrel/rpc/).
#
# Two targets: api_types holds the hex-text types and the records over the
# type of their public keys, with their JSON readers and writers, which the
# client side (tamsel) uses too; it needs neither the key library nor the
# message layer, so tamsel links neither. api adds the key-typed readers and
# writers (key_hexstrings), the records with the node's key type, the key
# store and the methods, which reach the node and its Ruvo protocol.
ruvo_layer(api_types
  SOURCES
    src/ostrel/rpc/hexstrings.cpp
  HEADERS
    src/ostrel/rpc/rpc_types.hpp
  DEPS base crypto rpc)

ruvo_test(test_api_types
  SOURCES
    tests/ostrel/rpc/hexstrings_test.cpp
  DEPS api_types)

ruvo_layer(api
  SOURCES
    src/ostrel/rpc/key_hexstrings.cpp
    src/ostrel/rpc/detail/method.cpp
    src/ostrel/rpc/ruvo_keys.cpp
    src/ostrel/rpc/ruvo.cpp
  DEPS base runtime logging crypto keys messages discovery devp2p protocols rpc api_types)

ruvo_test(test_api
  SOURCES
    tests/ostrel/rpc/key_hexstrings_test.cpp
    tests/ostrel/rpc/rpc_types_test.cpp
    tests/ostrel/rpc/rpc_client.cpp
    tests/ostrel/rpc/ruvo_keys_test.cpp
    tests/ostrel/rpc/ruvo_test.cpp
  DEPS api)

ruvo_bench(bench_api SOURCES bench/bench_api.cpp DEPS api)

ruvo_fuzz(shh_params SOURCES fuzz/shh_params.cpp DEPS api)
