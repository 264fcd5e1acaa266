nuvra_fixtures(convert_convert convert_fixtures.py)
nuvra_test(convert_convert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_convert KIT)
