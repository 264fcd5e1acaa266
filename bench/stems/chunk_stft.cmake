nuvra_benchmark(chunk_stft_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_stft_bench.cpp LIBS nuvra_stems)
