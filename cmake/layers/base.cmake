# base: errors, byte ranges, hex, endian helpers, 256-bit integers, RLP.
ruvo_layer(base
  SOURCES
    src/toolbin/errors.cpp
    src/toolbin/byteutils.cpp
    src/toolbin/ranges/typedranges.cpp
    src/bigword/io.cpp
    src/eth/rlp/reader.cpp
    src/eth/rlp/writer.cpp
    src/eth/rlp/object_serialization.cpp
  HEADERS
    src/eth/rlp.hpp
    src/eth/keys/key_errors.hpp
)

ruvo_test(test_base
  SOURCES
    tests/toolbin/errors_test.cpp
    tests/toolbin/bytes_test.cpp
    tests/toolbin/byteutils_test.cpp
    tests/toolbin/ranges_test.cpp
    tests/toolbin/words_test.cpp
    tests/bigword/stuint_test.cpp
    tests/bigword/division_test.cpp
    tests/eth/rlp/writer_test.cpp
    tests/eth/rlp/reader_test.cpp
    tests/eth/rlp/object_serialization_test.cpp
    tests/eth/rlp/vectors_test.cpp
  DEPS base nlohmann_json::nlohmann_json)

ruvo_bench(bench_rlp SOURCES bench/bench_rlp.cpp DEPS base)

ruvo_fuzz(rlp_reader SOURCES fuzz/rlp_reader.cpp DEPS base)
