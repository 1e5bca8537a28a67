# The Debian package: what `cmake --install` puts under /usr (the program stripped, the copyright notice and
# changelog in /usr/share/doc/nimbrolan), with the runtime dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrolan)
set(CPACK_PACKAGE_VENDOR "Nimbrolan")
set(CPACK_PACKAGE_CONTACT "Nimbrolan developers <dev@nimbrolan.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote desktop over WebRTC: share this screen or view and control another")
set(CPACK_PACKAGE_DESCRIPTION "Nimbrolan shows a device ID and a one-time password to share this X11 screen,
and connects to another device by its ID to view and control its screen.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The GStreamer elements the session creates at run time (webrtcbin with its DTLS, SRTP and ICE parts, the
# RTP payloader and session manager, appsrc) come from plugin packages no library link reveals.
set(NIMBROLAN_DEB_RUNTIME
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${NIMBROLAN_DEB_RUNTIME}")
else()
  # Without dpkg-shlibdeps: the libraries the program links, by their Debian 12 package names, and Qt
  # WebEngine's helper process.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${NIMBROLAN_DEB_RUNTIME}, libqt6webenginecore6-bin, libqt6core6, \
libqt6gui6, libqt6widgets6, libqt6webenginecore6, libqt6webenginewidgets6, libqt6webchannel6, libgstreamer1.0-0, \
libgstreamer-plugins-base1.0-0, libgstreamer-plugins-bad1.0-0, libopenh264-7, libsecret-1-0, libglib2.0-0, \
libsodium23, libssl3, libbrotli1, libyuv0, libx11-6, libxext6, libxfixes3, libxdamage1, libxi6, libxtst6, libxss1, \
libstdc++6, libc6")
endif()
# The device key lives in a Secret Service credential store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
