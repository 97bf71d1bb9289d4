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
target_link_libraries(tessary_app PUBLIC tessary_cli tessary_supervisor tessary_tray tessary_platform tessary_pipe
                      tessary_winspool tessary_logs user32)

add_executable(tessary-supervisor WIN32 main_windows.cpp tessary-supervisor.rc)
target_link_libraries(tessary-supervisor PRIVATE tessary_app)
if(MINGW)
  target_link_options(tessary-supervisor PRIVATE -municode)
endif()
set_source_files_properties(tessary-supervisor.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tessary-supervisor.manifest;${CMAKE_CURRENT_BINARY_DIR}/version.h")

# The file icon: the tray's gray icon, drawn at build time by make-icon.
set(_icon ${CMAKE_CURRENT_BINARY_DIR}/tessary.ico)
if(CMAKE_CROSSCOMPILING)
  # The tool runs here, so it is built with this machine's compiler in a
  # build of its own.
  include(ExternalProject)
  set(_make_icon ${CMAKE_CURRENT_BINARY_DIR}/icon-tool/make-icon${CMAKE_HOST_EXECUTABLE_SUFFIX})
  ExternalProject_Add(icon_tool
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/icon-tool
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/icon-tool
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${_make_icon})
else()
  add_subdirectory(icon-tool)
  set(_make_icon $<TARGET_FILE:make-icon>)
endif()
add_custom_command(OUTPUT ${_icon}
  COMMAND ${_make_icon} ${_icon}
  DEPENDS ${_make_icon}
  COMMENT "Drawing the program's icon")
set_property(SOURCE tessary-supervisor.rc APPEND PROPERTY OBJECT_DEPENDS ${_icon})

# The exe ships without its symbols; they stay beside it in
# tessary-supervisor.debug, which debuggers find through the link the exe
# keeps to it.
if(MINGW AND CMAKE_OBJCOPY)
  add_custom_command(TARGET tessary-supervisor POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:tessary-supervisor>
            $<TARGET_FILE_DIR:tessary-supervisor>/tessary-supervisor.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all
            --add-gnu-debuglink=$<TARGET_FILE_DIR:tessary-supervisor>/tessary-supervisor.debug
            $<TARGET_FILE:tessary-supervisor>
    COMMENT "Keeping the symbols in tessary-supervisor.debug")
endif()
