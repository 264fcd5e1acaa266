nuvra_test(c11_notes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_notes_test.cpp LIBS nuvra_models)
