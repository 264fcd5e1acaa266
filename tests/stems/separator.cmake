nuvra_fixtures(separator_models separator_models.py)
nuvra_test(separator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/separator_test.cpp LIBS nuvra_stems
           FIXTURES separator_models KIT)
