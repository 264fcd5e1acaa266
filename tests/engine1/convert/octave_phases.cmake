nuvra_test(convert_octave_phases_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/octave_phases_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_votes convert_convert KIT)
