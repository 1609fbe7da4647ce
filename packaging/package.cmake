# Install rules: what the Debian package holds (debian/, built by
# scripts/package) besides the unit's snippets, the changelog and the
# copyright, which debhelper adds.

set(pkg_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ticketfeed.8 ${pkg_dir}/ticketfeed.8 @ONLY)
# Debian wants it compressed, without a time stamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${pkg_dir}/ticketfeed.8
                OUTPUT_FILE ${pkg_dir}/ticketfeed.8.gz COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS ticketfeed RUNTIME DESTINATION bin)
install(FILES db/schema.sql DESTINATION share/ticketfeed)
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
