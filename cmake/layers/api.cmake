# api: the node's shh_ JSON-RPC API (ostrel/rpc/).
#
# Two targets: api_types holds the hex-text types and the records with their
# JSON readers and writers, which the client side (tamsel) uses too, so it
# stands on the layers below the protocols; api adds the key store and the
# methods, which reach the node and its Ruvo protocol.
ruvo_layer(api_types
  SOURCES
    src/ostrel/rpc/hexstrings.cpp
    src/ostrel/rpc/rpc_types.cpp
  DEPS base crypto messages rpc)

ruvo_test(test_api_types
  SOURCES
    tests/ostrel/rpc/hexstrings_test.cpp
    tests/ostrel/rpc/rpc_types_test.cpp
  DEPS api_types)

ruvo_layer(api
  SOURCES
    src/ostrel/rpc/detail/method.cpp
    src/ostrel/rpc/ruvo_keys.cpp
    src/ostrel/rpc/ruvo.cpp
  DEPS base runtime logging crypto messages discovery devp2p protocols rpc api_types)

ruvo_test(test_api
  SOURCES
    tests/ostrel/rpc/rpc_client.cpp
    tests/ostrel/rpc/ruvo_keys_test.cpp
    tests/ostrel/rpc/ruvo_test.cpp
  DEPS api)

ruvo_bench(bench_api SOURCES bench/bench_api.cpp DEPS api)

ruvo_fuzz(shh_params SOURCES fuzz/shh_params.cpp DEPS api_types)
