nuvra_test(acoustic_chords_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chords_test.cpp LIBS nuvra_engine1_acoustic)
