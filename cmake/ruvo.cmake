# Helpers shared by the layer files in cmake/layers/.

# ruvo_layer(NAME SOURCES a.cpp ... HEADERS h.hpp ... DEPS layer ... LIBS external ...)
# One static library per layer; with no sources it is an interface library.
# HEADERS names header-only files whose folder alone does not tell their layer
# (read by scripts/check-layers).
function(ruvo_layer name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;DEPS;LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_LIBS})
  endif()
endfunction()

# ruvo_test(NAME SOURCES ... DEPS ...): one GoogleTest binary, registered with CTest
# once per test (each in its own process) and once whole as NAME.whole: every
# test in one process, in order, as a maintainer runs the binary, so faults that
# only show when one test follows another (loops, static state) cannot hide.
function(ruvo_test name)
  if(NOT RUVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    RUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RUVO_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    RUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  # A high cost starts the whole runs first, beside the many short entries.
  add_test(NAME ${name}.whole COMMAND ${name})
  set_tests_properties(${name}.whole PROPERTIES TIMEOUT 600 COST 1000 LABELS whole)
endfunction()

# ruvo_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary, run by `make bench`.
function(ruvo_bench name)
  if(NOT RUVO_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# ruvo_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, run by `make fuzz`.
function(ruvo_fuzz name)
  if(NOT RUVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()
