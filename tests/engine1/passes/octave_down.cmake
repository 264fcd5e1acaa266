nuvra_test(passes_octave_down_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/octave_down_test.cpp
           LIBS nuvra_engine1_passes FIXTURES passes_alone)
