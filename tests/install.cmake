# Install into a temporary prefix and build a C host against it, through
# find_package(tonebeacon) and through pkg-config. Not in the sanitizer build:
# a plain host cannot load a library built with ASan.
if(NOT TONEBEACON_SANITIZE)
  add_test(NAME install_and_link_host
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DHOST_DIR=${CMAKE_CURRENT_SOURCE_DIR}/package
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package-test
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DC_COMPILER=${CMAKE_C_COMPILER}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/package/run.cmake)
  set_tests_properties(install_and_link_host PROPERTIES TIMEOUT 300 RESOURCE_LOCK tonebeacon_install)
  # The Debian package, installed into this machine with dpkg -i and removed
  # again: tests/package/deb_test.sh. Not beside the other install test.
  add_test(NAME deb_package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/deb_test.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/package)
  set_tests_properties(deb_package PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
    RESOURCE_LOCK tonebeacon_install)
endif()
