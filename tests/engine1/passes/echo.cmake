nuvra_test(passes_echo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/echo_test.cpp LIBS nuvra_engine1_passes)
