# logging: log statements and topics, the metrics registry and export thread (scrivel/, metrics/).
ruvo_layer(logging
  SOURCES
    src/scrivel/log_level.cpp
    src/scrivel/value_text.cpp
    src/scrivel/log_output.cpp
    src/scrivel/dynamic_scope.cpp
    src/scrivel/topics_registry.cpp
    src/metrics/detail/pattern.cpp
    src/metrics/metrics.cpp
    src/metrics/collectors.cpp
    src/metrics/export.cpp
  DEPS base
  LIBS nlohmann_json::nlohmann_json PkgConfig::PCRE2 Threads::Threads
)

ruvo_test(test_logging
  SOURCES
    tests/scrivel/log_output_test.cpp
    tests/scrivel/topics_registry_test.cpp
    tests/scrivel/write_fallback_test.cpp
    tests/scrivel/runtime_text_test.cpp
    tests/metrics/registry_test.cpp
    tests/metrics/gauge_test.cpp
    tests/metrics/collectors_test.cpp
    tests/metrics/export_test.cpp
  # runtime_text_test prints the runtime's values through the log formatter.
  DEPS logging runtime)

ruvo_bench(bench_logging
  SOURCES bench/bench_logging.cpp
  DEPS logging)

ruvo_fuzz(log_value_text
  SOURCES fuzz/log_value_text.cpp
  DEPS logging)
