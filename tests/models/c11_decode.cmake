nuvra_test(c11_decode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/c11_decode_test.cpp LIBS nuvra_models)
