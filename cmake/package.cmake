# The libraries as a package: VeloraDB:: names for projects that add this
# repository with add_subdirectory, and (with VELORADB_INSTALL) the install
# rules that let an installed copy be found with find_package(VeloraDB).
#
# Installed layout under the prefix:
#   lib/libveloradb*.a
#   include/veloradb/<dir>/<header>.h   (still included as "<dir>/<header>.h")
#   lib/cmake/VeloraDB/                 (config, version and target files)

# Each library and its name in the package: VeloraDB::<name>.
set(VELORADB_PACKAGE_NAMES
  veloradb veloradb
  veloradb_reasoning reasoning
  veloradb_runtime runtime
  veloradb_tamsel tamsel
  veloradb_learning learning
  veloradb_ingest ingest
  veloradb_receipt receipt
)

set(VELORADB_PACKAGE_TARGETS)
list(LENGTH VELORADB_PACKAGE_NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET VELORADB_PACKAGE_NAMES ${i} target)
  list(GET VELORADB_PACKAGE_NAMES ${j} name)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(VeloraDB::${name} ALIAS ${target})
  list(APPEND VELORADB_PACKAGE_TARGETS ${target})
endforeach()

if(NOT VELORADB_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

set(VELORADB_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/veloradb)
set(VELORADB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeloraDB)

install(TARGETS ${VELORADB_PACKAGE_TARGETS}
  EXPORT VeloraDBTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The engine's public headers are named; the rest of storage/ (the engine's
# state, the log and file formats, the OS layer) stays inside. The other
# folders install every header but their *_internal.h ones.
install(FILES
  ${PROJECT_SOURCE_DIR}/storage/db.h
  ${PROJECT_SOURCE_DIR}/storage/status.h
  ${PROJECT_SOURCE_DIR}/storage/version.h
  ${PROJECT_SOURCE_DIR}/storage/lattice_placement.h
  DESTINATION ${VELORADB_INCLUDE_DIR}/storage)
foreach(dir reasoning runtime learning ingest receipt)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${VELORADB_INCLUDE_DIR}/${dir}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "*_internal.h" EXCLUDE)
endforeach()

install(EXPORT VeloraDBTargets
  NAMESPACE VeloraDB::
  DESTINATION ${VELORADB_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeloraDBConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VeloraDBConfig.cmake
  INSTALL_DESTINATION ${VELORADB_CMAKE_DIR})
# Releases before 1.0 may change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VeloraDBConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VeloraDBConfig.cmake
  ${PROJECT_BINARY_DIR}/VeloraDBConfigVersion.cmake
  DESTINATION ${VELORADB_CMAKE_DIR})
