# What `cmake --install` puts where a desktop finds it, and the .deb that CPack makes of it
# (scripts/package):
#   bin/                        zelk-varnel, ZelkVarnelCore, ZelkVarnelHelperService
#   lib/zelk-varnel/            manifest.json and data/ (app.so, libnative_api.so, assets/)
#   share/applications/         zelk-varnel.desktop
#   share/icons/hicolor/scalable/apps/zelk-varnel.svg
# The runner finds lib/zelk-varnel from bin/ (../lib/zelk-varnel), so the bundle is under "lib"
# whatever the platform's library directory is.
include(GNUInstallDirs)
# Installing (and so CPack) takes what is built and builds nothing else: a build with the tests
# would otherwise build every test first; scripts/package builds the programs it packs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(ZV_BUNDLE_DIR lib/zelk-varnel)

install(TARGETS zelk-varnel ZelkVarnelCore ZelkVarnelHelperService RUNTIME DESTINATION bin)
install(TARGETS app native_api LIBRARY DESTINATION ${ZV_BUNDLE_DIR}/data)
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/data/assets DESTINATION ${ZV_BUNDLE_DIR}/data)
install(FILES ${CMAKE_BINARY_DIR}/bin/manifest.json DESTINATION ${ZV_BUNDLE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/assets/desktop/zelk-varnel.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/assets/desktop/zelk-varnel.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelk-varnel)
set(CPACK_PACKAGE_VENDOR tovisk)
set(CPACK_PACKAGE_CONTACT "tovisk <zelk-varnel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Rule-based proxy client for the desktop")
if(PROJECT_VERSION)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
    set(CPACK_PACKAGE_VERSION 0.0.0)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The linked libraries come from dpkg-shlibdeps; what is loaded at run time by name (QML modules,
# the X11 platform plug-in, fonts, the gsettings tool of the system proxy) is listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, fonts-material-design-icons-iconfont, fonts-noto-color-emoji, fonts-jetbrains-mono, libglib2.0-bin, gsettings-desktop-schemas, ca-certificates")
# ZV_DEB_COMPRESSION=gzip makes a quick package for tests; releases keep xz.
set(ZV_DEB_COMPRESSION xz CACHE STRING "Compression of the .deb's data (xz, gzip, zstd, none)")
set(CPACK_DEBIAN_COMPRESSION_TYPE ${ZV_DEB_COMPRESSION})
include(CPack)
