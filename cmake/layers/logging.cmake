# logging: log statements and topics, the metrics registry and export thread (scrivel/, metrics/).
# Defined with ruvo_layer(logging SOURCES ... DEPS <lower layers>), ruvo_test, ruvo_bench and ruvo_fuzz.
