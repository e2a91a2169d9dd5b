# Installation of the shared libraries, their headers and the files with
# which other builds find them: a CMake package (find_package(quarvel) gives
# the imported targets quarvel::quarvel and quarvel::model) and a pkg-config
# file for each library (quarvel.pc, quarvel_model.pc).
# Everything installed is relocatable: the CMake files and quarvel.pc find
# the prefix from their own place, so `cmake --install --prefix DIR` works
# for any DIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(quarvel INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(quarvel PROPERTIES EXPORT_NAME quarvel)

install(TARGETS quarvel EXPORT quarvel-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quarvel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The model library beside it, in the same package.
if(TARGET quarvel_model)
  target_include_directories(quarvel_model INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(quarvel_model PROPERTIES EXPORT_NAME model)
  install(TARGETS quarvel_model EXPORT quarvel-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/quarvel_model.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

set(QUARVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarvel)
install(EXPORT quarvel-targets NAMESPACE quarvel:: FILE quarvel-targets.cmake DESTINATION ${QUARVEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarvel-config.cmake.in
  ${PROJECT_BINARY_DIR}/quarvel-config.cmake INSTALL_DESTINATION ${QUARVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarvel-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarvel-config.cmake ${PROJECT_BINARY_DIR}/quarvel-config-version.cmake
  DESTINATION ${QUARVEL_CMAKE_DIR})

# quarvel.pc names its prefix relative to its own folder (${pcfiledir}),
# unless a folder was configured as an absolute path.
set(QUARVEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUARVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUARVEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUARVEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH quarvel_pc_up /prefix/${QUARVEL_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" quarvel_pc_up "${quarvel_pc_up}")
  set(QUARVEL_PC_PREFIX "\${pcfiledir}/${quarvel_pc_up}")
  set(QUARVEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUARVEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarvel.pc.in ${PROJECT_BINARY_DIR}/quarvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarvel.pc DESTINATION ${QUARVEL_PC_DIR})
if(TARGET quarvel_model)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quarvel_model.pc.in ${PROJECT_BINARY_DIR}/quarvel_model.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quarvel_model.pc DESTINATION ${QUARVEL_PC_DIR})
endif()
