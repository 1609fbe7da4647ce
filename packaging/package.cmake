# Install rules and the Debian package: `cpack -G DEB` in a build directory
# (scripts/package does it) gives ticketfeed_VERSION_amd64.deb.

set(pkg_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${pkg_dir}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ticketfeed.8 ${pkg_dir}/ticketfeed.8 @ONLY)
# Debian wants both compressed, without a time stamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(name changelog ticketfeed.8)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${pkg_dir}/${name}
                  OUTPUT_FILE ${pkg_dir}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(WRITE ${pkg_dir}/conffiles "/etc/ticketfeed/ticketfeed.env\n")

install(TARGETS ticketfeed RUNTIME DESTINATION bin)
install(FILES db/schema.sql DESTINATION share/ticketfeed)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${pkg_dir}/changelog.gz
        DESTINATION share/doc/ticketfeed)
install(FILES ${pkg_dir}/ticketfeed.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ticketfeed.service
        DESTINATION /lib/systemd/system)
# Root's alone: it holds DBSTRING and may hold UPSTREAM_SECRET_KEY; systemd
# hands the service a copy (LoadCredential= in the unit).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ticketfeed.env DESTINATION /etc/ticketfeed
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The service reads ./.env in its working directory: the unit's is its
# credentials directory; root running it by hand in /etc/ticketfeed reads
# the settings file through this link.
install(CODE [[
  file(CREATE_LINK ticketfeed.env "$ENV{DESTDIR}/etc/ticketfeed/.env" SYMBOLIC)
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ticketfeed)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ticketfeed developers <ticketfeed@example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS postgresql)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "WHMCS support tickets awaiting a reply as RSS feeds
An HTTP service that turns the support tickets awaiting a reply in one or
more WHMCS installations into RSS 2.0 feeds, one item per ticket with its
replies. Upstream answers are cached in PostgreSQL. Runs as a hardened
systemd service.")
# postinst makes the key of the secrets at rest and keeps the settings
# root's; postrm forgets the key on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
