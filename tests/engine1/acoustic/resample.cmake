nuvra_test(acoustic_resample_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resample_test.cpp LIBS nuvra_engine1_acoustic)
