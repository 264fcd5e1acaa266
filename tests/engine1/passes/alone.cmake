nuvra_fixtures(passes_alone alone_fixtures.py)
nuvra_test(passes_alone_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alone_test.cpp
           LIBS nuvra_engine1_passes FIXTURES passes_alone KIT)
