# The Debian package (CPack's DEB generator): the programs in /usr/bin, the models under
# /usr/share/kovira-trevane/models, the desktop entry and its icons, the copyright and changelog.
# scripts/package builds the packaged targets and runs cpack; nothing here adds to a normal build
# except the icon renders, which need rsvg-convert.

# `cpack` would otherwise build every target first, tests and benchmarks included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TREVANE_PACKAGED_PROGRAMS trevane trevane-agent trevane-develop trevane-xmp-lut trevane-hald)
install(TARGETS ${TREVANE_PACKAGED_PROGRAMS} RUNTIME DESTINATION bin)

set(pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(doc_dir share/doc/kovira-trevane)
install(FILES ${pkg_dir}/kovira-trevane.desktop DESTINATION share/applications)
install(FILES ${pkg_dir}/kovira-trevane.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${pkg_dir}/copyright DESTINATION ${doc_dir})

# Debian wants the changelog compressed without a time stamp, so the package is reproducible.
configure_file(${pkg_dir}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog")
set(package_files ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${doc_dir} OPTIONAL)

# Menus and docks pick the bitmap closest to their size; the SVG serves the rest.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  foreach(size 16 24 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/kovira-trevane.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${pkg_dir}/kovira-trevane.svg
      DEPENDS ${pkg_dir}/kovira-trevane.svg
      COMMENT "Rendering the ${size} px icon")
    list(APPEND package_files ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps OPTIONAL)
  endforeach()
endif()
# Cheap, and part of every build so that `cpack` (and the package test) can run on any build tree.
add_custom_target(trevane-package-files ALL DEPENDS ${package_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovira-trevane)
set(CPACK_PACKAGE_VENDOR Kovira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kovira <support@kovira.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TREVANE_DOWNLOAD_PAGE_URL})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"develop race photos and send them to a Kovira event
Kovira Trevane watches a hot folder: every photo that lands in it, camera
RAW or JPEG, is developed into a balanced, sale-ready JPEG with the
photographer's settings and uploaded to their event on the Kovira platform.
The application shows its French interface in its own window.")
# Libraries come from the programs themselves; the desktop services call these tools.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libnotify-bin, zenity, systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pulseaudio-utils | pipewire-bin, sound-theme-freedesktop, libglib2.0-bin, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
