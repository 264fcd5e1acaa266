nuvra_fixtures(convert_candidates candidates_fixtures.py)
nuvra_test(convert_candidates_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/candidates_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_candidates)
