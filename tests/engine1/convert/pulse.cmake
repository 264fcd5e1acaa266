nuvra_test(convert_pulse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_votes)
