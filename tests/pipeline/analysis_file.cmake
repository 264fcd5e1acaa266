nuvra_test(analysis_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_file_test.cpp LIBS nuvra_pipeline)
