# The Windows program: GUI subsystem, Unicode entry point, version resource
# and manifest, everything linked statically. Start-up and shutdown are a
# library; the executable adds the entry point and the resources, which
# carry the version text.
add_library(tessary_app STATIC startup.cpp stop_windows.cpp stop_running_windows.cpp status_windows.cpp
            watchdog_windows.cpp)
target_include_directories(tessary_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tessary_app PUBLIC tessary_cli tessary_supervisor tessary_tray tessary_platform tessary_pipe
                      tessary_winspool tessary_logs user32 ole32 oleaut32 taskschd)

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
# A target, so that programs defined in other folders can wait for it.
add_custom_target(tessary_icon DEPENDS ${_icon})
set_target_properties(tessary_icon PROPERTIES TESSARY_ICON_FILE ${_icon})

# tessary_program(<target> <version text>): the program with that version
# text in its version resource and its start line. The program is built
# once with the build setting TESSARY_VERSION; the package tests build it
# again with versions of their own, since an upgrade needs two.
function(tessary_program target version)
  set(app ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}-version)
  # The resource's numeric version comes from a leading "major.minor.patch"
  # in the version text; "dev" and other texts give 0.0.0.0.
  set(TESSARY_VERSION "${version}")
  if(version MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    set(TESSARY_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  else()
    set(TESSARY_VERSION_NUMBERS "0,0,0,0")
  endif()
  configure_file(${app}/version.h.in ${gen}/version.h @ONLY)
  get_target_property(icon tessary_icon TESSARY_ICON_FILE)
  get_filename_component(icon_dir ${icon} DIRECTORY)

  add_executable(${target} WIN32 ${app}/main_windows.cpp ${app}/tessary-supervisor.rc)
  target_include_directories(${target} PRIVATE ${gen} ${icon_dir})
  target_link_libraries(${target} PRIVATE tessary_app)
  if(MINGW)
    target_link_options(${target} PRIVATE -municode)
  endif()
  add_dependencies(${target} tessary_icon)
  set_property(SOURCE ${app}/tessary-supervisor.rc APPEND PROPERTY OBJECT_DEPENDS
               ${app}/tessary-supervisor.manifest ${gen}/version.h ${icon})
  set_property(SOURCE ${app}/main_windows.cpp APPEND PROPERTY OBJECT_DEPENDS ${gen}/version.h)

  # The exe ships without its symbols; they stay beside it in a .debug
  # file, which debuggers find through the link the exe keeps to it.
  if(MINGW AND CMAKE_OBJCOPY)
    set(debug $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}>
      COMMENT "Keeping the symbols of ${target} in its .debug file")
  endif()
endfunction()

tessary_program(tessary-supervisor "${TESSARY_VERSION}")
