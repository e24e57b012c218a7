# Installs the Python package (python/) under the install prefix with pip, offline and
# with the system's setuptools; run by `cmake --install` for the component "python".
# In: TONEBEACON_PYTHON (the interpreter), TONEBEACON_PYTHON_SOURCE (python/),
# TONEBEACON_PYTHON_STAGE (a scratch folder), CMAKE_INSTALL_PREFIX, $ENV{DESTDIR}.
#
# The package lands in PREFIX/lib/pythonX.Y/dist-packages (site-packages where the
# interpreter uses those), where it finds the library in PREFIX/lib.
execute_process(
  COMMAND ${TONEBEACON_PYTHON} -c
    "import sys; d = 'dist-packages' if any(p.endswith('dist-packages') for p in sys.path) else 'site-packages'; print('lib/python%d.%d/%s' % (sys.version_info[0], sys.version_info[1], d))"
  OUTPUT_VARIABLE site OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${site}")
# pip builds in the folder it is given: a copy keeps the source tree clean.
file(REMOVE_RECURSE "${TONEBEACON_PYTHON_STAGE}")
file(COPY "${TONEBEACON_PYTHON_SOURCE}/" DESTINATION "${TONEBEACON_PYTHON_STAGE}"
  PATTERN __pycache__ EXCLUDE PATTERN tests EXCLUDE PATTERN build EXCLUDE
  PATTERN "*.egg-info" EXCLUDE)
message(STATUS "Installing: the Python package tonebeacon into ${target}")
execute_process(
  COMMAND ${TONEBEACON_PYTHON} -m pip install --no-build-isolation --no-index --no-deps
    --upgrade --quiet --disable-pip-version-check --root-user-action=ignore --target "${target}" "${TONEBEACON_PYTHON_STAGE}"
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${TONEBEACON_PYTHON_STAGE}")
