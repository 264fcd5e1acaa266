nuvra_test(acoustic_spectrum_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spectrum_test.cpp LIBS nuvra_engine1_acoustic)
