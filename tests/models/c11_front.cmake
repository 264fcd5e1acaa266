nuvra_test(c11_front_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_front_test.cpp LIBS nuvra_models)
