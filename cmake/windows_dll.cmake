# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake):
# quarvel.dll, exporting only quarveldll, quarvel_model.dll with the model
# API, and the host programs that load them.
# Included from the top-level CMakeLists.txt once the layers, the static
# library and quarvel_shared_library exist (built there with the portable
# level-1 BLAS).

# quarvel.dll (import library libquarvel.dll.a): the layers' objects, the
# serial build of the work of a call and the loader's entry point.
quarvel_shared_library(quarvel ${PROJECT_VERSION} ${PROJECT_VERSION_MAJOR} ${PROJECT_SOURCE_DIR}/src/front/exports.map
                       ${QUARVEL_OBJECTS} ${QUARVEL_SERIAL_OBJECTS} ${PROJECT_SOURCE_DIR}/src/front/windows/dllmain.cpp)
quarvel_compile_setup(quarvel)

# quarvel_model.dll (cmake/model_library.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/model_library.cmake)

include(${PROJECT_SOURCE_DIR}/cmake/smoke_hosts.cmake)
