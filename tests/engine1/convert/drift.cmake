nuvra_test(convert_drift_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/drift_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_votes)
