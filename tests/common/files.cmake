nuvra_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS nuvra_common Threads::Threads)
