nuvra_test(wav_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_test.cpp LIBS nuvra_audio)
