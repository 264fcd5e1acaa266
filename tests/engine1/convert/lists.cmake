nuvra_test(convert_lists_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lists_test.cpp LIBS nuvra_engine1_convert)
