# The Debian package (`make package`): the program in /usr/bin, its systemd
# unit, the configuration in /etc/brivel, the README and the user's documentation; the maintainer
# scripts create the user "brivel" and enable the service.
install(TARGETS brivel RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/brivel.service DESTINATION lib/systemd/system)
# Readable by the service's group only: postinst gives it to the group brivel.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.yaml DESTINATION /etc/brivel
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/brivel)
# The user's documentation the README links to (not the developers' pages).
install(FILES ${PROJECT_SOURCE_DIR}/docs/running.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
        ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION share/doc/brivel/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brivel)
set(CPACK_PACKAGE_VENDOR Brivel)
set(CPACK_PACKAGE_CONTACT "Brivel developers <dev@brivel.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps DNS records in step with changing addresses")
set(CPACK_PACKAGE_DESCRIPTION
    "Brivel learns addresses (the machine's public IPv4/IPv6, the devices of a Tailscale tailnet) and reconciles DNS records at public DNS hosting services with them. It runs as the systemd service brivel.service, keeps its state in /var/lib/brivel and reads /etc/brivel/config.yaml.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # brivel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from dpkg-shlibdeps; useradd from passwd.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
