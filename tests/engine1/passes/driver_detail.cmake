nuvra_test(passes_driver_detail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_detail_test.cpp
           LIBS nuvra_engine1_passes)
