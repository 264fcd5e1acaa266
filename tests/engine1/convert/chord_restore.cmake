nuvra_test(convert_chord_restore_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chord_restore_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_votes)
