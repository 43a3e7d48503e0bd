# Installation and the Debian package.
#
# `cmake --install build` puts the service where a system service lives: the binary in
# <prefix>/bin, its configuration in /etc/velmora, the systemd unit in the system unit directory,
# the manual page and documents under <prefix>/share. The prefix defaults to /usr, so that the
# unit and the package name the same paths as an installation by hand.
#
# `cpack --config build/CPackConfig.cmake -G DEB` builds velmora_<version>_<arch>.deb from the same
# install rules, with the maintainer scripts of packaging/ (system user, log directory) and the
# package's dependencies computed from the binary's shared libraries (dpkg-shlibdeps).

# A build tree configured before this default existed holds CMake's own, /usr/local: it is moved
# once (a prefix chosen on the command line of a new tree is kept).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED VELMORA_PREFIX_DEFAULTED AND EXISTS ${CMAKE_BINARY_DIR}/CMakeCache.txt AND
    CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
set(VELMORA_PREFIX_DEFAULTED ON CACHE INTERNAL "CMAKE_INSTALL_PREFIX got this project's default")
include(GNUInstallDirs)

# The address is a placeholder until the maintainers name theirs.
set(VELMORA_PACKAGE_MAINTAINER "velmora developers <velmora@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
pkg_get_variable(VELMORA_SYSTEMD_DEFAULT_DIR systemd systemdsystemunitdir)
if(NOT VELMORA_SYSTEMD_DEFAULT_DIR)
  set(VELMORA_SYSTEMD_DEFAULT_DIR /lib/systemd/system)
endif()
set(VELMORA_SYSTEMD_UNIT_DIR ${VELMORA_SYSTEMD_DEFAULT_DIR}
    CACHE PATH "Directory of the installed systemd unit")

set(packaging_src ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
set(VELMORA_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/velmora)
set(VELMORA_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velmora/config.yaml)
set(VELMORA_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/velmora)
string(TIMESTAMP VELMORA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VELMORA_PACKAGE_YEAR "%Y" UTC)
configure_file(${packaging_src}/velmora.service.in ${packaging_out}/velmora.service @ONLY)
configure_file(${packaging_src}/velmora.1.in ${packaging_out}/velmora.1 @ONLY)
configure_file(${packaging_src}/changelog.in ${packaging_out}/changelog @ONLY)
configure_file(${packaging_src}/copyright.in ${packaging_out}/copyright @ONLY)
# Debian wants its documents compressed at the highest level and without a time stamp.
foreach(doc velmora.1 changelog)
  execute_process(COMMAND gzip -9nf ${doc} WORKING_DIRECTORY ${packaging_out}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Relocations resolved at start and then made read-only (lintian's hardening-no-bindnow).
target_link_options(velmora PRIVATE -Wl,-z,relro,-z,now)
install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_src}/config.yaml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velmora)
install(FILES ${packaging_src}/default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME velmora)
install(FILES ${packaging_out}/velmora.service DESTINATION ${VELMORA_SYSTEMD_UNIT_DIR})
install(FILES ${packaging_out}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Alerting rules for the operator's Prometheus (rule_files:), tested by tests/ops.
install(FILES ${packaging_src}/prometheus/velmora-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/prometheus)
# The module directory of scripts' `require` in an installed service (script.moduleDir's default
# there): the pinned libraries that the binary embeds, as node would load them (each package's
# package.json and main file, and Moment.js's locales).
set(VELMORA_MODULE_DIR ${CMAKE_INSTALL_DATADIR}/velmora/node_modules)
set(script_dir ${PROJECT_SOURCE_DIR}/src/platform/script)
set_property(SOURCE ${script_dir}/module_dir.cpp DIRECTORY ${script_dir} APPEND PROPERTY
             COMPILE_DEFINITIONS
             VELMORA_INSTALLED_MODULE_DIR="${CMAKE_INSTALL_FULL_DATADIR}/velmora/node_modules")
install(FILES ${PROJECT_SOURCE_DIR}/node_modules/moment/package.json
              ${PROJECT_SOURCE_DIR}/node_modules/moment/moment.js
        DESTINATION ${VELMORA_MODULE_DIR}/moment)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node_modules/moment/locale
        DESTINATION ${VELMORA_MODULE_DIR}/moment)
install(FILES ${PROJECT_SOURCE_DIR}/node_modules/lodash/package.json
              ${PROJECT_SOURCE_DIR}/node_modules/lodash/lodash.js
        DESTINATION ${VELMORA_MODULE_DIR}/lodash)
install(FILES ${packaging_out}/changelog.gz ${packaging_out}/copyright
              ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The files below /etc are the administrator's once installed: dpkg keeps their changes.
file(WRITE ${packaging_out}/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/velmora/config.yaml\n"
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/velmora\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "work-table update worker of the platform's flows")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMORA_PACKAGE_MAINTAINER})
# CPack puts the summary first and indents these lines; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "velmora subscribes at the workflow engine's gateway to jobs that edit the
records of a work table, resolves the templates and scripts of the node's
settings, sends the update to the platform's REST API and completes or fails
the job. It connects to MongoDB, Redis and an MQTT broker or RabbitMQ.

The package runs it as the systemd service velmora.service under a system
user of its own.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the maintainer scripts; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_out}/conffiles ${packaging_src}/postinst
                                      ${packaging_src}/prerm ${packaging_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
