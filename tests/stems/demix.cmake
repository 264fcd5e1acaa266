nuvra_test(demix_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/demix_test.cpp LIBS nuvra_stems)
