# runtime: futures, coroutines, the epoll loop, timers, TCP and UDP transports (horlo/).
# Defined with ruvo_layer(runtime SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
