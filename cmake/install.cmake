# `make install`: both executables, the desktop entry and the launcher icons under PREFIX
# (cmake --install --prefix). `make uninstall` removes what <build>/install-files.txt lists.
include(GNUInstallDirs)

set(_lexaro_desktop_file "${PROJECT_SOURCE_DIR}/desktop/gtk/com.tessaly.orvane.lexaro.desktop")
set(_lexaro_icon "com.tessaly.orvane.lexaro")
set(_lexaro_icon_sizes 16 24 32 48 64 128 256)

install(TARGETS lexaro lexaro-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${_lexaro_desktop_file}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/web/public/lexaro.svg"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${_lexaro_icon}.svg")

set(_lexaro_installed
  "${CMAKE_INSTALL_BINDIR}/lexaro"
  "${CMAKE_INSTALL_BINDIR}/lexaro-server"
  "${CMAKE_INSTALL_DATADIR}/applications/com.tessaly.orvane.lexaro.desktop"
  "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps/${_lexaro_icon}.svg")
foreach(size IN LISTS _lexaro_icon_sizes)
  install(FILES "${LEXARO_ICON_DIR}/${size}x${size}/apps/${_lexaro_icon}.png"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
  list(APPEND _lexaro_installed "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps/${_lexaro_icon}.png")
endforeach()

# The installed files relative to PREFIX, one a line, for `make uninstall`.
list(JOIN _lexaro_installed "\n" _lexaro_installed_text)
file(WRITE "${CMAKE_BINARY_DIR}/install-files.txt" "${_lexaro_installed_text}\n")
