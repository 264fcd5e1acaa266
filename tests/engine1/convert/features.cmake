nuvra_fixtures(convert_features features_fixtures.py)
nuvra_test(convert_features_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/features_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_features)
