nuvra_test(convert_home_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/home_test.cpp LIBS nuvra_engine1_convert)
