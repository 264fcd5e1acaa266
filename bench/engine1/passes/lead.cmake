nuvra_fixtures(bench_lead lead_models.py)
nuvra_benchmark(passes_lead_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lead_bench.cpp LIBS nuvra_engine1_passes)
add_dependencies(passes_lead_bench fixtures_bench_lead)
