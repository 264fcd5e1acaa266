nuvra_test(convert_whole_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_whole_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_convert convert_shifts KIT)
