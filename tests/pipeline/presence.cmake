nuvra_test(presence_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/presence_test.cpp LIBS nuvra_pipeline)
