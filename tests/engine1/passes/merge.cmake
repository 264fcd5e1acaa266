nuvra_test(passes_merge_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/merge_test.cpp LIBS nuvra_engine1_passes)
