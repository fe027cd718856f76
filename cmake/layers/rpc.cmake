# rpc: HTTP heads, JSON-RPC server and client, the shh_ API (httputils, json_rpc/, ostrel/rpc/).
# Defined with ruvo_layer(rpc SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
