# Shared build helpers.

set(KIVO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(KIVO_WERROR)
  list(APPEND KIVO_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (KIVO_SANITIZE OR KIVO_TSAN))
  # GCC's flow analysis gives false maybe-uninitialized reports inside the
  # standard library (std::regex, std::function) once sanitizers are on.
  list(APPEND KIVO_WARNINGS -Wno-maybe-uninitialized)
endif()

if(KIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIVO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # The fuzzers see the coverage of every library they drive, and a memory
  # or undefined-behaviour fault anywhere stops them with its input.
  set(KIVO_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(KIVO_SANITIZE)
  # A float converted to an integer that cannot hold it is undefined too;
  # GCC leaves that check out of "undefined".
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(KIVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds DIR when it has a CMakeLists.txt, else each immediate child that has one.
function(kivo_add_tree dir)
  set(abs ${CMAKE_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${abs})
    return()
  endif()
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${abs} ${CMAKE_BINARY_DIR}/${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${abs} ${abs}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${abs}/${child}/CMakeLists.txt)
      add_subdirectory(${abs}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# Tests keep their scratch files under the build tree: whatever a crashed test
# leaves behind stays there, never in /tmp.
set(KIVO_TEST_TMP ${CMAKE_BINARY_DIR}/tmp)
file(MAKE_DIRECTORY ${KIVO_TEST_TMP})

# Applies the project's warning set to one of the system's own targets.
function(kivo_warnings target)
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
endfunction()

# kivo_gtest(NAME n LABELS l1 [l2] SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest executable; each TEST becomes its own CTest test so they run in parallel.
function(kivo_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  kivo_warnings(${T_NAME})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Lists (several labels, two variables) do not survive the discovery's own
  # PROPERTIES, so they are set on the discovered tests by a script of ours
  # that ctest runs after the discovered list.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}[1]_tests.cmake")
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_props.cmake")
  file(WRITE "${props_file}"
"file(MAKE_DIRECTORY \"${KIVO_TEST_TMP}\")
if(EXISTS \"${tests_file}\")
  file(STRINGS \"${tests_file}\" _lines REGEX \"^add_test\")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES \"^add_test\\\\(\\\\[=\\\\[([^]]*)\\\\]=\\\\]\")
      set_tests_properties(\"\${CMAKE_MATCH_1}\" PROPERTIES LABELS \"${T_LABELS}\"
        ENVIRONMENT \"KIVO_BIN=${CMAKE_BINARY_DIR}/bin;KIVO_SRC=${CMAKE_SOURCE_DIR};TMPDIR=${KIVO_TEST_TMP}\")
    endif()
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()

# kivo_script_test(NAME n LABELS l COMMAND ... [TIMEOUT s])
# An end-to-end test that runs a script against the built programs.
function(kivo_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KIVO_BIN=${CMAKE_BINARY_DIR}/bin;KIVO_SRC=${CMAKE_SOURCE_DIR};TMPDIR=${KIVO_TEST_TMP}")
endfunction()

# kivo_fuzz_target(NAME n LABELS l SOURCES ... [LIBS ...] CORPUS dir)
# With KIVO_FUZZ (clang) a libFuzzer binary; otherwise the same entry point
# linked with a small driver that replays the corpus, registered as a test so
# CI runs every target over its seeds.
function(kivo_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(KIVO_FUZZ)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz runs each target with the corpus CI replays.
    set_property(GLOBAL APPEND PROPERTY KIVO_FUZZ_TARGETS "${F_NAME}=${F_CORPUS}")
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all ${F_NAME})
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    add_test(NAME fuzz_${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS "${F_LABELS};fuzz" TIMEOUT 600
      ENVIRONMENT "TMPDIR=${KIVO_TEST_TMP}")
  endif()
endfunction()
