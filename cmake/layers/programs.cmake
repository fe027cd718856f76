# programs: command-line library, configuration, the ruvonode and tamsel mains (optkit/, ruvo/).
ruvo_layer(programs
  SOURCES
    src/optkit/defs.cpp
    src/optkit/cli_parser.cpp
    src/optkit/parsers.cpp
    src/optkit/shell_completion.cpp
    src/optkit/help.cpp
    src/optkit/optkit.cpp
    src/ruvo/config.cpp
    src/ruvo/ruvonode.cpp
  HEADERS
    src/ruvo/ruvonode_main.cpp
    src/ruvo/config_check_main.cpp
  DEPS base runtime logging keys messages devp2p protocols rpc api
)

# Loads the node's command line as ruvonode does and prints the result; the
# tests run it as a subprocess to see exact output and exit statuses.
add_executable(ruvonode-config-check src/ruvo/config_check_main.cpp)
target_link_libraries(ruvonode-config-check PRIVATE programs)

ruvo_test(test_programs
  SOURCES
    tests/optkit/cli_parser_test.cpp
    tests/optkit/shell_completion_test.cpp
    tests/optkit/parsers_test.cpp
    tests/optkit/help_test.cpp
    tests/ruvo/config_test.cpp
  DEPS programs)
if(TARGET test_programs)
  add_dependencies(test_programs ruvonode-config-check)
endif()

ruvo_fuzz(cmdline SOURCES fuzz/cmdline.cpp DEPS programs)

# tamsel: the simulator's flow, stubs and codecs. It speaks to nodes only
# through JSON-RPC, so it stands on the RPC layer and the API's types alone:
# no link can pull the protocol stack into it.
ruvo_layer(tamsel_flow
  SOURCES
    src/ruvo/tamsel.cpp
  HEADERS
    src/ruvo/tamsel_main.cpp
    src/ruvo/tamsel_check_main.cpp
  DEPS base runtime logging rpc api_types
)
add_executable(tamsel src/ruvo/tamsel_main.cpp)
target_link_libraries(tamsel PRIVATE tamsel_flow)
# The same flow with ports and a count from the command line, for the tests.
add_executable(tamsel-check src/ruvo/tamsel_check_main.cpp)
target_link_libraries(tamsel-check PRIVATE tamsel_flow)

# The program as built needs no key library (scripts/check-layers holds the
# links; this holds the binary, whatever the linker's defaults): readelf must
# list its needed libraries, and none of them may be libsecp256k1.
if(RUVO_TESTS)
  if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF readelf REQUIRED)
  endif()
  add_test(NAME tamsel_needs_no_key_library
    COMMAND sh -c "set -e; needed=$(\"$0\" -d \"$1\" | grep NEEDED); echo \"$needed\"; \
                   ! echo \"$needed\" | grep -i secp256k1"
            ${CMAKE_READELF} $<TARGET_FILE:tamsel>)
endif()

ruvo_test(test_tamsel
  SOURCES tests/ruvo/tamsel_test.cpp
  DEPS tamsel_flow)
if(TARGET test_tamsel)
  add_dependencies(test_tamsel tamsel tamsel-check)
endif()

# ruvonode: the start-up flow (src/ruvo/ruvonode.cpp, above) and its program.
add_executable(ruvonode src/ruvo/ruvonode_main.cpp)
target_link_libraries(ruvonode PRIVATE programs)

ruvo_test(test_ruvonode
  SOURCES tests/ruvo/ruvonode_test.cpp
  DEPS programs)
if(TARGET test_ruvonode)
  add_dependencies(test_ruvonode ruvonode)
endif()

# Runs the program from outside: links nothing of it.
ruvo_bench(bench_ruvonode
  SOURCES bench/bench_ruvonode.cpp
  DEPS base)
if(TARGET bench_ruvonode)
  add_dependencies(bench_ruvonode ruvonode)
  target_compile_definitions(bench_ruvonode PRIVATE RUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()

# tamsel's flow against two real ruvonode processes peered over loopback.
ruvo_test(test_tamsel_e2e
  SOURCES tests/ruvo/tamsel_e2e_test.cpp
  DEPS base)
if(TARGET test_tamsel_e2e)
  add_dependencies(test_tamsel_e2e ruvonode tamsel-check)
endif()

# The README's curl commands against two real ruvonode processes.
ruvo_test(test_readme_recipe
  SOURCES tests/ruvo/readme_recipe_test.cpp
  DEPS base nlohmann_json::nlohmann_json)
if(TARGET test_readme_recipe)
  add_dependencies(test_readme_recipe ruvonode)
endif()

# The fuzz run's failure rules (scripts/run-fuzz) on stand-in targets, so a
# crashing or stalled target cannot pass `make fuzz`; needs no clang.
if(RUVO_TESTS)
  add_test(NAME run_fuzz_rules COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run_fuzz_rules_test.sh)
endif()
