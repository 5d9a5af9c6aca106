# Script-scan event documents, MIME mail scanning, OLE objects and
# notification mails: they write notes through the mail services.
target_sources(kivocommon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kvscriptevent.cpp)
set_property(GLOBAL PROPERTY KIVO_MIMESCAN_BUILT ON)
kivo_gtest(NAME kvmimescan_tests LABELS scan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mimescan_tests/event_test.cpp
  LIBS kivocommon notes)
# MIME mail scanning, OLE objects and notifications sit on the mail pipeline.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/kvpipeline.h)
  target_sources(kivocommon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kvmimescan.cpp ${CMAKE_CURRENT_LIST_DIR}/kvmimestages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kvnotify.cpp ${CMAKE_CURRENT_LIST_DIR}/kvole.cpp)
  target_sources(kvmimescan_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mimescan_tests/mimescan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mimescan_tests/notify_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mimescan_tests/ole_test.cpp)
endif()
add_dependencies(kvmimescan_tests qore qorecall)
