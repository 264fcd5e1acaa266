nuvra_fixtures(fuzz_lead lead_models.py)
nuvra_fuzz(passes_lead_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/lead_fuzz.cpp LIBS nuvra_engine1_passes
           SEEDS lead_seeds.py)
target_compile_definitions(passes_lead_fuzz PRIVATE NUVRA_FIXTURE_ROOT="${NUVRA_FIXTURE_ROOT}")
add_dependencies(passes_lead_fuzz fixtures_fuzz_lead)
