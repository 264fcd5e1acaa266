nuvra_fixtures(passes_driver driver_fixtures.py)
nuvra_test(passes_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_test.cpp
           LIBS nuvra_engine1_passes nuvra_audio FIXTURES passes_driver KIT)
