nuvra_fixtures(acoustic acoustic_fixtures.py)
nuvra_test(acoustic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/acoustic_test.cpp
           LIBS nuvra_engine1_acoustic FIXTURES acoustic KIT)
