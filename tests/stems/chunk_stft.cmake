nuvra_test(chunk_stft_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_stft_test.cpp LIBS nuvra_stems)
