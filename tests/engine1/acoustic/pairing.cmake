nuvra_test(acoustic_pairing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_test.cpp LIBS nuvra_engine1_acoustic)
