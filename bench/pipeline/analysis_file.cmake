nuvra_benchmark(analysis_file_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_file_bench.cpp LIBS nuvra_pipeline)
