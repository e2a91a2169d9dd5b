# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake):
# quarvel.dll, exporting only quarveldll, and the host program that loads it.
# Included from the top-level CMakeLists.txt once the layers and the static
# library exist (built there with the portable level-1 BLAS).
#
# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked
# statically, so that the DLL imports nothing but system DLLs.

# quarvel.dll (import library libquarvel.dll.a).  Only quarveldll is marked
# for export; automatic export of other symbols is switched off.
add_library(quarvel SHARED ${QUARVEL_OBJECTS} ${QUARVEL_SERIAL_OBJECTS} ${PROJECT_SOURCE_DIR}/src/front/windows/dllmain.cpp)
set_target_properties(quarvel PROPERTIES PREFIX "" OUTPUT_NAME quarvel CXX_VISIBILITY_PRESET hidden)
target_include_directories(quarvel PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_options(quarvel PRIVATE ${QUARVEL_WARNINGS})
target_link_options(quarvel PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)

include(${PROJECT_SOURCE_DIR}/cmake/smoke_hosts.cmake)
