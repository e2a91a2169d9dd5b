# The host programs that load the shared library at run time and print the
# smoke results (examples/smoke_data.h): windows_host.exe next to quarvel.dll,
# linux_host next to libquarvel.so.  `./run windows` compares their outputs.
# The data are made with plain double arithmetic, not contracted into fused
# multiply-adds, so that both hosts pass the library identical inputs.
#
# model_host (model_host.exe next to quarvel_model.dll) does the same for the
# model library; `./run windows` requires identical outputs.
if(WIN32)
  add_executable(model_host ${PROJECT_SOURCE_DIR}/examples/model_host.c)
  target_compile_definitions(model_host PRIVATE __USE_MINGW_ANSI_STDIO=1)
  target_link_options(model_host PRIVATE -static)
  add_executable(windows_host ${PROJECT_SOURCE_DIR}/examples/windows_host.c)
  # mingw-w64's own printf, which prints %.17g exactly.
  target_compile_definitions(windows_host PRIVATE __USE_MINGW_ANSI_STDIO=1)
  target_link_options(windows_host PRIVATE -static)
else()
  add_executable(linux_host ${PROJECT_SOURCE_DIR}/examples/linux_host.c)
  if(TARGET quarvel_model)
    add_executable(model_host ${PROJECT_SOURCE_DIR}/examples/model_host.c)
    target_link_libraries(model_host PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(model_host quarvel_model)
  endif()
  target_link_libraries(linux_host PRIVATE ${CMAKE_DL_LIBS})
  # The host loads the library by path; build it along.
  add_dependencies(linux_host quarvel)
endif()
foreach(host windows_host linux_host model_host)
  if(TARGET ${host})
    set_target_properties(${host} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_include_directories(${host} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${host} PRIVATE ${QUARVEL_WARNINGS} -ffp-contract=off)
  endif()
endforeach()
