nuvra_fixtures(passes_majority majority_fixtures.py)
nuvra_test(passes_majority_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/majority_test.cpp
           LIBS nuvra_engine1_passes FIXTURES passes_majority KIT)
