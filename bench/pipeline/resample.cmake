nuvra_benchmark(resample_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/resample_bench.cpp LIBS nuvra_pipeline)
