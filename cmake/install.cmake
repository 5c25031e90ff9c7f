# What `cmake --install` puts where, and the Debian package built from it
# with `cpack -G DEB` (see docs/operations.md).
#
#   bin/                          txgleaner, txgdump, txgleaner-query
#   share/txgleaner/python/       txgleaner_client, the package txgleaner-query uses
#   lib/systemd/system/           txgleaner.service
#   share/doc/txgleaner/          README.md, HACKING.md, operations.md, api.md, copyright,
#                                 changelog.gz, examples/ (node configurations,
#                                 nginx, HAProxy)
#   share/man/man1/               txgleaner.1.gz, txgdump.1.gz, txgleaner-query.1.gz
#   TXG_CONF_DIR (/etc/txgleaner) txgleaner.toml and src/<coin>/<coin>.toml:
#                                 the service's working directory, so the
#                                 fixed relative coin-file paths resolve there
#   /etc/logrotate.d/txgleaner    rotation of the service log
#
# The unit names the binary under the prefix given at install time (the
# package's is /usr), so it is written when installing, not when configuring.

include(GNUInstallDirs)

set(TXG_CONF_DIR /etc/txgleaner CACHE PATH "Configuration directory and working directory of the service")
set(TXG_DATA_DIR /var/lib/txgleaner CACHE PATH "Index directory of the packaged service")
set(TXG_LOG_DIR /var/log/txgleaner CACHE PATH "Log directory of the packaged service")
set(TXG_USER txgleaner CACHE STRING "System user (and group) the packaged service runs as")
# Set the address that answers for the package when building one to hand out.
set(TXG_PACKAGE_MAINTAINER "txgleaner developers <txgleaner-dev@example.org>" CACHE STRING
    "Maintainer field of the package and its changelog")
unset(TXG_PACKAGE_CONTACT CACHE)  # the former name, whose default was at localhost
set(TXG_PACKAGE_CONTACT ${TXG_PACKAGE_MAINTAINER})

set(txg_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(txg_pkg_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS txgleaner txgdump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/query DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME txgleaner-query)
# The client package txgleaner-query imports, where it looks for it
# (bin/../share/txgleaner/python).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/clients/python/txgleaner_client
        DESTINATION ${CMAKE_INSTALL_DATADIR}/txgleaner/python FILES_MATCHING PATTERN "*.py"
        PATTERN __pycache__ EXCLUDE)

# The sample configurations: paths and the user come from the cache values.
foreach(file txgleaner.toml src/bitcoin/bitcoin.toml src/bucash/bucash.toml src/lite/lite.toml)
  configure_file(${txg_pkg}/etc/${file} ${txg_pkg_out}/etc/${file} @ONLY)
  get_filename_component(dir ${file} DIRECTORY)
  install(FILES ${txg_pkg_out}/etc/${file} DESTINATION ${TXG_CONF_DIR}/${dir})
endforeach()
configure_file(${txg_pkg}/logrotate ${txg_pkg_out}/logrotate @ONLY)
install(FILES ${txg_pkg_out}/logrotate DESTINATION /etc/logrotate.d RENAME txgleaner)

install(CODE "
  set(TXG_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TXG_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(TXG_CONF_DIR \"${TXG_CONF_DIR}\")
  set(TXG_DATA_DIR \"${TXG_DATA_DIR}\")
  set(TXG_LOG_DIR \"${TXG_LOG_DIR}\")
  set(TXG_USER \"${TXG_USER}\")
  configure_file(\"${txg_pkg}/txgleaner.service.in\" \"${txg_pkg_out}/txgleaner.service\" @ONLY)
")
install(FILES ${txg_pkg_out}/txgleaner.service DESTINATION lib/systemd/system)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/HACKING.md
        ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's documentation files: the copyright, the changelog and the manual
# pages (compressed with gzip -9n, as Debian wants them; -n keeps the bytes
# the same from one build to the next).
find_program(TXG_GZIP gzip REQUIRED)
function(txg_gzipped source out)
  configure_file(${source} ${out} @ONLY)
  execute_process(COMMAND ${TXG_GZIP} -9nf ${out} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
configure_file(${txg_pkg}/debian/copyright ${txg_pkg_out}/doc/copyright @ONLY)
txg_gzipped(${txg_pkg}/debian/changelog ${txg_pkg_out}/doc/changelog)
install(FILES ${txg_pkg_out}/doc/copyright ${txg_pkg_out}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(page txgleaner txgdump txgleaner-query)
  txg_gzipped(${txg_pkg}/man/${page}.1 ${txg_pkg_out}/man/${page}.1)
  install(FILES ${txg_pkg_out}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(DIRECTORY ${txg_pkg}/nodes/ ${txg_pkg}/proxy/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# --- Debian package --------------------------------------------------------------
# The maintainer scripts create the user and the data and log directories
# (which the package does not own, so removing it keeps them); every file
# under /etc is a conffile. Library dependencies come from dpkg-shlibdeps.
foreach(script postinst prerm postrm)
  configure_file(${txg_pkg}/debian/${script} ${txg_pkg_out}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${txg_pkg_out}/debian/conffiles
     "${TXG_CONF_DIR}/txgleaner.toml\n"
     "${TXG_CONF_DIR}/src/bitcoin/bitcoin.toml\n"
     "${TXG_CONF_DIR}/src/bucash/bucash.toml\n"
     "${TXG_CONF_DIR}/src/lite/lite.toml\n"
     "/etc/logrotate.d/txgleaner\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME txgleaner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TXG_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirrors UTXO coin nodes into LevelDB indexes and answers signed HTTP queries")
# The long description; CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION "txgleaner is a long-running service that mirrors the blocks and transactions
of Bitcoin, Bitcoin Cash and Litecoin full nodes over JSON-RPC into local
LevelDB indexes, one per coin, with the addresses and values each input
spends and an address index. Clients POST small JSON requests signed with a
shared key and get the node's block height, a block by height or hash, a
transaction by id, or the transactions of an address.
.
The package holds the service, its systemd unit, a commented configuration
under /etc/txgleaner, the index dump tool txgdump, the query command
txgleaner-query, sample node and reverse-proxy configurations, and the
operations guide.")
# Installed through DESTDIR, so CMAKE_INSTALL_PREFIX is /usr at install time
# (the unit's ExecStart) and the /etc destinations land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser is what postinst calls; the libraries are found by dpkg-shlibdeps.
# txgleaner-query (Python, tomllib) is the only user of python3.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3 (>= 3.11)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${txg_pkg_out}/debian/postinst ${txg_pkg_out}/debian/prerm ${txg_pkg_out}/debian/postrm
    ${txg_pkg_out}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(TXG_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/package ${CMAKE_BINARY_DIR}/tests/package)
endif()
# Example Prometheus alert rules, with their unit tests for promtool.
install(FILES ${txg_pkg}/prometheus/txgleaner.rules.yml ${txg_pkg}/prometheus/txgleaner.rules_test.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)
