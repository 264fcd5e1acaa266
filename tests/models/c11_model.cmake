nuvra_fixtures(c11_model_fixtures c11_fixtures.py)
nuvra_test(c11_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_model_test.cpp
           LIBS nuvra_models FIXTURES c11_model_fixtures KIT)
