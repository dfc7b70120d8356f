# Installs the libraries, their headers, a CMake package
# (find_package(relay_configuration CONFIG)) and a pkg-config file.
include(CMakePackageConfigHelpers)

get_property(relay_libs GLOBAL PROPERTY RELAY_INSTALLED_LIBRARIES)

# Installed files find this project's libraries wherever the prefix is, with
# no LD_LIBRARY_PATH: the tool looks in the library directory relative to its
# own, and each library that links a sibling looks beside itself (a RUNPATH
# applies only to the file that carries it, so each one needs its own).
file(RELATIVE_PATH relay_bin_to_lib
     "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(relay_bin_to_lib STREQUAL "")
  set(relay_tool_rpath "$ORIGIN")
else()
  set(relay_tool_rpath "$ORIGIN/${relay_bin_to_lib}")
endif()
foreach(lib IN LISTS relay_libs)
  get_target_property(links ${lib} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link IN_LIST relay_libs)
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
      break()
    endif()
  endforeach()
endforeach()
if(TARGET relay-config)
  set_target_properties(relay-config PROPERTIES
    INSTALL_RPATH "${relay_tool_rpath}")
endif()
install(TARGETS ${relay_libs}
  EXPORT relay_configurationTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(relay_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/relay_configuration)
install(EXPORT relay_configurationTargets
  NAMESPACE relay_configuration::
  DESTINATION ${relay_cmake_dir})

configure_package_config_file(
  cmake/relay_configurationConfig.cmake.in
  ${PROJECT_BINARY_DIR}/relay_configurationConfig.cmake
  INSTALL_DESTINATION ${relay_cmake_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/relay_configurationConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/relay_configurationConfig.cmake
  ${PROJECT_BINARY_DIR}/relay_configurationConfigVersion.cmake
  DESTINATION ${relay_cmake_dir})

# The pkg-config file finds its prefix from where it lies, so an installed
# tree can be moved (or installed with `cmake --install --prefix`).
file(RELATIVE_PATH RELAY_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
# The etcd source has a file of its own, which requires the core's.
foreach(pc IN ITEMS relay_configuration relay_etcd_source)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
