# Helpers shared by the library, test, benchmark and fuzz folders.

# Adds ROOT/<dir> for every library folder that has a CMakeLists.txt there.
macro(nuvra_add_mirrored root)
  foreach(dir IN LISTS NUVRA_LIBRARY_DIRS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${root}/${dir}/CMakeLists.txt)
      add_subdirectory(${root}/${dir})
    endif()
  endforeach()
endmacro()

# nuvra_library(NAME SOURCES ... DEPS ...): one library target per folder.
function(nuvra_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else() # a folder whose sources are still to come
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

set(NUVRA_KIT_DIR ${CMAKE_BINARY_DIR}/kit)
set(NUVRA_FIXTURE_ROOT ${CMAKE_BINARY_DIR}/fixtures)

# nuvra_fixtures(NAME SCRIPT): runs SCRIPT with the kit's modules importable,
# as `python3 SCRIPT OUTDIR`, at build time; OUTDIR = fixtures/NAME, made
# afresh each time, so a script never meets the links and folders it planted.
function(nuvra_fixtures name script)
  set(out ${NUVRA_FIXTURE_ROOT}/${name})
  file(GLOB kit_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/*.py)
  add_custom_command(
    OUTPUT ${out}/.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/kit
            ${NUVRA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/.stamp
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${kit_sources}
    COMMENT "Generating fixtures ${name}")
  add_custom_target(fixtures_${name} ALL DEPENDS ${out}/.stamp)
endfunction()

# nuvra_test(NAME SOURCES ... LIBS ... [FIXTURES f ...] [KIT]): one GoogleTest
# executable. Tests see NUVRA_KIT_DIR and NUVRA_FIXTURE_ROOT as string macros.
function(nuvra_test name)
  cmake_parse_arguments(T "KIT" "" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    NUVRA_KIT_DIR="${NUVRA_KIT_DIR}" NUVRA_FIXTURE_ROOT="${NUVRA_FIXTURE_ROOT}"
    NUVRA_BINARY_DIR="${CMAKE_BINARY_DIR}" NUVRA_PYTHON="${NUVRA_PYTHON}"
    NUVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(f IN LISTS T_FIXTURES)
    add_dependencies(${name} fixtures_${f})
  endforeach()
  if(T_KIT)
    add_dependencies(${name} kit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# nuvra_benchmark(NAME SOURCES ... LIBS ...)
function(nuvra_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE NUVRA_KIT_DIR="${NUVRA_KIT_DIR}"
    NUVRA_FIXTURE_ROOT="${NUVRA_FIXTURE_ROOT}" NUVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# nuvra_fuzz(NAME SOURCES ... LIBS ... SEEDS script.py): a libFuzzer target;
# SEEDS writes the seed corpus into the folder it is given. The test script
# reads fuzz-targets.txt to run each target.
function(nuvra_fuzz name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt
       "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS}\n")
endfunction()
