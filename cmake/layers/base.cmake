# base: errors, byte ranges, hex, endian helpers, 256-bit integers, RLP.
ruvo_layer(base
  SOURCES
    src/toolbin/errors.cpp
)

ruvo_test(test_base
  SOURCES
    tests/toolbin/errors_test.cpp
    tests/toolbin/bytes_test.cpp
  DEPS base)
