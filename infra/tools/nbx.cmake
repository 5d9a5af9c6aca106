# The installer nbx, the service tool nbx_service and their tests.
add_library(nbx_shared STATIC src/nbx_shared.cpp)
target_link_libraries(nbx_shared PUBLIC HXL_PL HXL_Common NBX_Config NBX_DataMarshal)
kivo_warnings(nbx_shared)
add_executable(nbx src/nbx.cpp src/nbx_cfg.cpp src/nbx_ssl.cpp src/nbx_pkg.cpp)
target_link_libraries(nbx PRIVATE nbx_shared HXL_PL HXL_Common NBX_Config NBX_DataMarshal fx_foundation
  OpenSSL::Crypto)
kivo_warnings(nbx)
add_executable(nbx_service src/nbx_service.cpp)
target_link_libraries(nbx_service PRIVATE nbx_shared HXL_PL HXL_Common NBX_Config NBX_DataMarshal)
kivo_warnings(nbx_service)

add_executable(nbx_stop_peer tests/nbx_stop_peer.cpp)
target_link_libraries(nbx_stop_peer PRIVATE HXL_PL HXL_Common NBX_Config NBX_DataMarshal)
kivo_warnings(nbx_stop_peer)
# Installations probe the default relay ports 10198 and 10319: as root the
# test runs in a network namespace of its own, so other programs on the host
# neither hold those ports nor see its daemons.
kivo_script_test(NAME tools_nbx_e2e LABELS tools TIMEOUT 300
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/in_netns.sh python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/nbx_e2e_test.py)
set_tests_properties(tools_nbx_e2e PROPERTIES RESOURCE_LOCK nbx_default_ports)
add_executable(nbx_probe tests/nbx_probe.cpp)
target_link_libraries(nbx_probe PRIVATE NBX_Config)
kivo_warnings(nbx_probe)

# build/nbx_package/: what the installer installs (itself also as NBXsetup,
# the host stand-in as PL).
set(_nbx_pkg ${CMAKE_BINARY_DIR}/nbx_package)
set(_nbx_pkg_targets hxl dmlited nbx nbx_service dm_pl_plugin hxl_pl_plugin en_pl_plugin HXL_Common HXL_DM HXL_PL
  NBX_Config NBX_DataMarshal entthread zepl)
set(_nbx_pkg_files)
foreach(_t ${_nbx_pkg_targets})
  list(APPEND _nbx_pkg_files $<TARGET_FILE:${_t}>)
endforeach()
add_custom_target(nbx_package ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_nbx_pkg}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_nbx_pkg}
  COMMAND ${CMAKE_COMMAND} -E copy ${_nbx_pkg_files} ${_nbx_pkg}/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:nbx> ${_nbx_pkg}/NBXsetup
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:aphost> ${_nbx_pkg}/PL
  VERBATIM)
add_dependencies(nbx_package ${_nbx_pkg_targets} aphost)
kivo_script_test(NAME tools_nbx_package_e2e LABELS tools TIMEOUT 300
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/in_netns.sh python3
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/nbx_package_e2e_test.py)
set_tests_properties(tools_nbx_package_e2e PROPERTIES RESOURCE_LOCK nbx_default_ports)
