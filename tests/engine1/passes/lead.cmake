nuvra_fixtures(passes_lead lead_fixtures.py)
nuvra_test(passes_lead_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lead_test.cpp
           LIBS nuvra_engine1_passes FIXTURES passes_lead)
nuvra_test(passes_lead_kit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lead_kit_test.cpp
           LIBS nuvra_engine1_passes nuvra_audio KIT)
