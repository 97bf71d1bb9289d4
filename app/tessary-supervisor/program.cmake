# The Windows program: GUI subsystem, Unicode entry point, version resource
# and manifest, everything linked statically.
set(_ver "${TESSARY_VERSION}")
# The resource's numeric version comes from a leading "major.minor.patch"
# in the version text; "dev" and other texts give 0.0.0.0.
if(_ver MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(TESSARY_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
else()
  set(TESSARY_VERSION_NUMBERS "0,0,0,0")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/version.h.in ${CMAKE_CURRENT_BINARY_DIR}/version.h @ONLY)

add_library(tessary_app STATIC startup.cpp stop_windows.cpp)
target_include_directories(tessary_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tessary_app PUBLIC tessary_cli tessary_supervisor tessary_platform tessary_logs user32)

add_executable(tessary-supervisor WIN32 main_windows.cpp tessary-supervisor.rc)
target_link_libraries(tessary-supervisor PRIVATE tessary_app)
if(MINGW)
  target_link_options(tessary-supervisor PRIVATE -municode)
endif()
set_source_files_properties(tessary-supervisor.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tessary-supervisor.manifest;${CMAKE_CURRENT_BINARY_DIR}/version.h")
