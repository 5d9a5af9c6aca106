# Filter rules, blocking, timed delivery and the content-filter calls.
target_sources(kivocommon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/kvmatch.cpp ${CMAKE_CURRENT_LIST_DIR}/kvfilterrules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kvfltx.cpp ${CMAKE_CURRENT_LIST_DIR}/kvcontentdocs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kvtimed.cpp)
target_include_directories(kivocommon PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# Blocking and block warnings call the mail services; they join the library
# once those are built (decided at the end of this directory, whatever the
# order of the includes).
set(KIVO_RULES_DIR ${CMAKE_CURRENT_LIST_DIR})
function(kivo_rules_late)
  get_property(_svc GLOBAL PROPERTY KIVO_MAILSVC_BUILT)
  if(_svc)
    target_sources(kivocommon PRIVATE ${KIVO_RULES_DIR}/kvblocking.cpp
                                      ${KIVO_RULES_DIR}/kvblockwarn.cpp)
  else()
    message(STATUS "scan/common/mainlib: mail services not built; blocking rules left out")
  endif()
  if(_svc AND TARGET kvrules_tests)
    target_sources(kvrules_tests PRIVATE ${KIVO_RULES_DIR}/rules_tests/blocking_test.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL kivo_rules_late)
if(EXISTS ${KIVO_RULES_DIR}/rules_tests/CMakeLists.txt)
  add_subdirectory(${KIVO_RULES_DIR}/rules_tests ${CMAKE_CURRENT_BINARY_DIR}/rules_tests)
endif()

# End to end through domsim, the hook and vxmscan, once all of them are built
# (decided when the whole tree is known).
set_property(GLOBAL PROPERTY KIVO_RULES_DIR ${KIVO_RULES_DIR})
function(kivo_rules_e2e)
  get_property(_pipe GLOBAL PROPERTY KIVO_PIPELINE_BUILT)
  get_property(_dir GLOBAL PROPERTY KIVO_RULES_DIR)
  foreach(_t vxmscan kivored r5layer qorecall qore kvinstall kvdeposit domsim notesaddin)
    if(NOT TARGET ${_t})
      return()
    endif()
  endforeach()
  if(NOT _pipe OR NOT EXISTS ${CMAKE_SOURCE_DIR}/scan/tasks/tests/rt_util.h)
    return()
  endif()
  kivo_gtest(NAME kvrules_e2e_test LABELS e2e scan SOURCES ${_dir}/rules_tests/e2e/e2e_test.cpp
    LIBS notes TIMEOUT 120)
  target_include_directories(kvrules_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/scan/tasks/tests)
  add_dependencies(kvrules_e2e_test vxmscan kivored r5layer qorecall qore kvinstall kvdeposit domsim
                   kivofltx_testbridge)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kivo_rules_e2e)
