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
  DEPS base runtime logging crypto messages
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

# tamsel: the simulator's flow, stubs and codecs, and its program.
target_sources(programs PRIVATE src/ruvo/tamsel.cpp)
target_link_libraries(programs PUBLIC rpc api_types)
add_executable(tamsel src/ruvo/tamsel_main.cpp)
target_link_libraries(tamsel PRIVATE programs)
# The same flow with ports and a count from the command line, for the tests.
add_executable(tamsel-check src/ruvo/tamsel_check_main.cpp)
target_link_libraries(tamsel-check PRIVATE programs)

ruvo_test(test_tamsel
  SOURCES tests/ruvo/tamsel_test.cpp
  DEPS programs)
if(TARGET test_tamsel)
  add_dependencies(test_tamsel tamsel tamsel-check)
endif()
