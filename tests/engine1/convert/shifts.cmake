nuvra_fixtures(convert_shifts shifts_fixtures.py)
nuvra_test(convert_shifts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shifts_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_shifts KIT)
