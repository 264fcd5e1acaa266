nuvra_test(resample_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resample_test.cpp LIBS nuvra_pipeline)
