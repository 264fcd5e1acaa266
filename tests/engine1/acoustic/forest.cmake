nuvra_fixtures(acoustic_forest forest_fixtures.py)
nuvra_test(acoustic_forest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/forest_test.cpp
           LIBS nuvra_engine1_acoustic FIXTURES acoustic_forest)
