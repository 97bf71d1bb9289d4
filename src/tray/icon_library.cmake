# The icon's picture alone. It needs nothing but zlib, so the build's icon
# tool (app/tessary-supervisor/icon-tool) compiles it too, also as a host
# project of its own in a cross build; both include this one definition.
find_package(ZLIB REQUIRED)
add_library(tessary_tray_icon STATIC ${CMAKE_CURRENT_LIST_DIR}/icon.cpp ${CMAKE_CURRENT_LIST_DIR}/png.cpp)
target_include_directories(tessary_tray_icon PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tessary_tray_icon PUBLIC ZLIB::ZLIB)
