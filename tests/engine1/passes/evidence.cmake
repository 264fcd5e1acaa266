nuvra_test(passes_evidence_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/evidence_test.cpp
           LIBS nuvra_engine1_passes)
