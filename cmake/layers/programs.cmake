# programs: command-line library, configuration, the ruvonode and tamsel mains (optkit/, ruvo/).
# Defined with ruvo_layer(programs SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
