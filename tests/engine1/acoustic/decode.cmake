nuvra_test(acoustic_decode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp LIBS nuvra_engine1_acoustic)
