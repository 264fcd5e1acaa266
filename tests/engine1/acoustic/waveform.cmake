nuvra_test(acoustic_waveform_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/waveform_test.cpp LIBS nuvra_engine1_acoustic)
