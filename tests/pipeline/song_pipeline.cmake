nuvra_test(song_pipeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_pipeline_test.cpp LIBS nuvra_pipeline KIT)
