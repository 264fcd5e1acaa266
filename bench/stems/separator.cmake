nuvra_benchmark(separator_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/separator_bench.cpp LIBS nuvra_stems)
