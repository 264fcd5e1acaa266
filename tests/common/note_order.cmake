nuvra_test(note_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/note_order_test.cpp LIBS nuvra_common)
