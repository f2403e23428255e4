# Installs Brimwald like any Linux desktop application and packages it for Debian.
#
#   <prefix>/bin/brimwald
#   <prefix>/libexec/brimwald/brimwald-media-check
#   <prefix>/share/applications/org.brimwald.Brimwald.desktop
#   <prefix>/share/metainfo/org.brimwald.Brimwald.metainfo.xml
#   <prefix>/share/icons/hicolor/scalable/apps/org.brimwald.Brimwald.svg
#   <prefix>/share/icons/hicolor/<N>x<N>/apps/org.brimwald.Brimwald.png
#   <prefix>/share/icons/hicolor/symbolic/apps/org.brimwald.Brimwald-symbolic.svg
#
# Every destination is relative to the prefix, so a staged install (DESTDIR) writes nothing
# outside its staging folder, and installing twice gives the same tree. Caches (icon theme,
# desktop database, AppStream) are refreshed by the distribution's own triggers, never here.
include(GNUInstallDirs)

set(BRIMWALD_APP_ID "org.brimwald.Brimwald")
set(BRIMWALD_ICON_SIZES 16 32 48 128 256)
set(_brimwald_resources ${PROJECT_SOURCE_DIR}/resources)

if(TARGET brimwald)
  install(TARGETS brimwald RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The movie view's check for a working multimedia back-end (editor/MediaBackendCheck.h).
if(TARGET brimwald-media-check)
  install(TARGETS brimwald-media-check RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/brimwald)
endif()

install(FILES ${_brimwald_resources}/desktop/${BRIMWALD_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${_brimwald_resources}/desktop/${BRIMWALD_APP_ID}.metainfo.xml
  ${PROJECT_BINARY_DIR}/desktop/${BRIMWALD_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/desktop/${BRIMWALD_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${_brimwald_resources}/icons/${BRIMWALD_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_brimwald_resources}/icons/${BRIMWALD_APP_ID}-symbolic.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)
foreach(size IN LISTS BRIMWALD_ICON_SIZES)
  install(FILES ${_brimwald_resources}/icons/hicolor/${size}x${size}/apps/${BRIMWALD_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The installed tree passes the desktop's own validators (tests/desktop/install_test.sh).
if(BRIMWALD_BUILD_TESTS)
  add_test(NAME desktop_install
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/install_test.sh ${PROJECT_BINARY_DIR} ${CMAKE_COMMAND})
  set_tests_properties(desktop_install PROPERTIES LABELS desktop)
endif()

# The Debian package: `scripts/package` runs `cpack -G DEB` in a build folder.
set(CPACK_PACKAGE_NAME "brimwald")
set(CPACK_PACKAGE_VENDOR "The Brimwald developers")
set(CPACK_PACKAGE_CONTACT "The Brimwald developers <developers@brimwald.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Always-encrypted desktop notes")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://brimwald.org")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "editors")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGE_DESCRIPTION
  "Brimwald keeps rich-text notes with attachments, folders, tags and\nfavourites. Everything it stores is encrypted with a key that only the\nuser's password unlocks; the password stays in the keyring.")
# Library dependencies come from the executable's shared libraries (dpkg-shlibdeps); Qt's
# platform plugins are loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Movies play through GStreamer: its base elements, the MOV/MP4 demuxer and sound output (good)
# and the H.264/AAC decoders (libav).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qt6-qpa-plugins, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav")
# The password lives in a Secret Service keyring: any provider will do. The current position
# comes through Qt's geoclue2 plugin, loaded at run time; e-mail and links go through xdg-utils.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, libqt6positioning6-plugins, geoclue-2.0, xdg-utils")
# No maintainer scripts: icon and desktop caches are refreshed by dpkg triggers.
include(CPack)
