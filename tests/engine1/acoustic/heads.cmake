nuvra_fixtures(acoustic_heads heads_fixtures.py)
nuvra_test(acoustic_heads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/heads_test.cpp
           LIBS nuvra_engine1_acoustic FIXTURES acoustic_heads)
