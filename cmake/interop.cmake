# A real ruvonode on loopback against an independent devp2p peer written in
# Python (standard library, ctypes to libsecp256k1 and libcrypto).
if(RUVO_TESTS)
  add_test(NAME interop_devp2p
           COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/interop/devp2p_peer_test.py $<TARGET_FILE:ruvonode>)
  set_tests_properties(interop_devp2p PROPERTIES TIMEOUT 60)
endif()
