nuvra_benchmark(acoustic_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/acoustic_bench.cpp LIBS nuvra_engine1_acoustic)
add_dependencies(acoustic_bench kit)
