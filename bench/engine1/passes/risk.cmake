nuvra_benchmark(passes_risk_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/risk_bench.cpp LIBS nuvra_engine1_passes)
add_dependencies(passes_risk_bench kit)
