nuvra_fixtures(note_model_fixtures note_fixtures.py)
nuvra_test(note_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_model_test.cpp
           LIBS nuvra_models FIXTURES note_model_fixtures KIT)
