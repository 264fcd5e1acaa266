nuvra_benchmark(read_file_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_file_bench.cpp LIBS nuvra_common)
