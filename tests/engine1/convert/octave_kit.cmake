nuvra_fixtures(convert_octave_kit octave_kit_fixtures.py)
nuvra_test(convert_octave_kit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/octave_kit_test.cpp
           LIBS nuvra_engine1_convert FIXTURES convert_octave_kit KIT)
