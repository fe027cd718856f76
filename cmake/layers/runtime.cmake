# runtime: futures, coroutines, the epoll loop, timers, TCP and UDP transports (horlo/).
ruvo_layer(runtime
  SOURCES
    src/horlo/syscalls.cpp
    src/horlo/timer.cpp
    src/horlo/srcloc.cpp
    src/horlo/asyncloop.cpp
    src/horlo/asyncfutures2.cpp
    src/horlo/handles.cpp
    src/horlo/offloop.cpp
    src/horlo/transports/common.cpp
    src/horlo/transports/stream.cpp
    src/horlo/transports/datagram.cpp
  DEPS base
  LIBS Threads::Threads)

ruvo_test(test_runtime
  SOURCES
    tests/horlo/futures_test.cpp
    tests/horlo/loop_test.cpp
    tests/horlo/combinators_test.cpp
    tests/horlo/traceback_test.cpp
    tests/horlo/common_test.cpp
    tests/horlo/stream_read_test.cpp
    tests/horlo/timed_read_test.cpp
    tests/horlo/readiness_test.cpp
    tests/horlo/stream_write_test.cpp
    tests/horlo/stream_server_test.cpp
    tests/horlo/datagram_test.cpp
    tests/horlo/offloop_test.cpp
  DEPS runtime)

ruvo_bench(bench_runtime
  SOURCES bench/bench_runtime.cpp
  DEPS runtime)
