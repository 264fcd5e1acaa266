nuvra_fixtures(passes_risk risk_fixtures.py)
nuvra_test(passes_risk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/risk_test.cpp
           LIBS nuvra_engine1_passes FIXTURES passes_risk KIT)
