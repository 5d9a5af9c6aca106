# Script-scan event documents, MIME mail scanning, OLE objects and
# notification mails: they write notes through the mail services.
target_sources(kivocommon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kvscriptevent.cpp)
set_property(GLOBAL PROPERTY KIVO_MIMESCAN_BUILT ON)
kivo_gtest(NAME kvmimescan_tests LABELS scan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mimescan_tests/event_test.cpp
  LIBS kivocommon notes)
