# rpc: HTTP heads, the generic JSON-RPC server and client (httputils, json_rpc/); knows nothing of the node.
ruvo_layer(rpc
  SOURCES
    src/httputils/httputils.cpp
    src/json_rpc/json.cpp
    src/json_rpc/jsonmarshal.cpp
    src/json_rpc/router.cpp
    src/json_rpc/server.cpp
    src/json_rpc/servers/httpanswers.cpp
    src/json_rpc/servers/httpserver.cpp
    # the client side: response heads, the client core and its HTTP, socket
    # and WebSocket transports (WebSocket mask keys need the random source)
    src/httputils/response.cpp
    src/json_rpc/client.cpp
    src/json_rpc/clients/httpclient.cpp
    src/json_rpc/clients/socketclient.cpp
    src/json_rpc/clients/wsframing.cpp
    src/json_rpc/clients/websocketclient.cpp
  DEPS base runtime logging crypto
  LIBS nlohmann_json::nlohmann_json)

ruvo_test(test_rpc
  SOURCES
    tests/httputils/httputils_test.cpp
    tests/json_rpc/json_test.cpp
    tests/json_rpc/jsonmarshal_test.cpp
    tests/json_rpc/router_test.cpp
    tests/json_rpc/route_test.cpp
    tests/json_rpc/httpanswers_test.cpp
    tests/json_rpc/httpserver_test.cpp
  DEPS rpc)

ruvo_fuzz(http_head SOURCES fuzz/http_head.cpp DEPS rpc)
ruvo_fuzz(jsonrpc_request SOURCES fuzz/jsonrpc_request.cpp DEPS rpc)
ruvo_fuzz(json_parse SOURCES fuzz/json_parse.cpp DEPS rpc)

ruvo_bench(bench_rpc SOURCES bench/bench_rpc.cpp bench/rpc_load.cpp DEPS rpc)


ruvo_test(test_rpcclient
  SOURCES
    tests/horlo/resolve_read_test.cpp
    tests/httputils/response_test.cpp
    tests/json_rpc/client_test.cpp
    tests/json_rpc/clients/httpclient_test.cpp
    tests/json_rpc/clients/socketclient_test.cpp
    tests/json_rpc/clients/websocketclient_test.cpp
  DEPS rpc)

ruvo_fuzz(http_response_head SOURCES fuzz/http_response_head.cpp DEPS rpc)
ruvo_fuzz(jsonrpc_answer SOURCES fuzz/jsonrpc_answer.cpp DEPS rpc)
