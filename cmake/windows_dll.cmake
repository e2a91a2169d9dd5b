# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake):
# quarvel.dll, exporting only quarveldll, and the host program that loads it.
#
# The target has no system BLAS, so the library's own level-1 routines
# (src/linalg/portable) are compiled in and selected by QUARVEL_PORTABLE_BLAS.
# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked
# statically, so that the DLL imports nothing but system DLLs.  Included from
# the top-level CMakeLists.txt after QUARVEL_SOURCES has been globbed.

add_library(quarvel_objects OBJECT ${QUARVEL_SOURCES} ${PROJECT_SOURCE_DIR}/src/linalg/portable/blas_level1.cpp)
set_target_properties(quarvel_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quarvel_objects PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
target_compile_options(quarvel_objects PRIVATE ${QUARVEL_WARNINGS})
target_compile_definitions(quarvel_objects PUBLIC QUARVEL_PORTABLE_BLAS=1 PRIVATE QUARVEL_BUILDING=1)
if(QUARVEL_CHECK_BOUNDS)
  target_compile_definitions(quarvel_objects PUBLIC QUARVEL_CHECK_BOUNDS=1)
endif()

add_library(quarvel_static STATIC $<TARGET_OBJECTS:quarvel_objects>)
target_include_directories(quarvel_static PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(quarvel_static INTERFACE QUARVEL_PORTABLE_BLAS=1)
if(QUARVEL_CHECK_BOUNDS)
  target_compile_definitions(quarvel_static INTERFACE QUARVEL_CHECK_BOUNDS=1)
endif()

# quarvel.dll (import library libquarvel.dll.a).  Only quarveldll is marked
# for export; automatic export of other symbols is switched off.
add_library(quarvel SHARED $<TARGET_OBJECTS:quarvel_objects> ${PROJECT_SOURCE_DIR}/src/front/windows/dllmain.cpp)
set_target_properties(quarvel PROPERTIES PREFIX "" OUTPUT_NAME quarvel CXX_VISIBILITY_PRESET hidden)
target_include_directories(quarvel PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_options(quarvel PRIVATE ${QUARVEL_WARNINGS})
target_link_options(quarvel PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)

include(${PROJECT_SOURCE_DIR}/cmake/smoke_hosts.cmake)
