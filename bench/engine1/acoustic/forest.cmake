nuvra_benchmark(acoustic_forest_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/forest_bench.cpp LIBS nuvra_engine1_acoustic)
