# What the Windows build needs beyond the common project: Eigen's headers
# from the build machine (a header-only library; nothing of Linux is linked),
# the libraries WASAPI lives in, and the DLL's shape.
find_package(Eigen3 3.3 REQUIRED NO_MODULE PATHS /usr/share/eigen3/cmake NO_CMAKE_FIND_ROOT_PATH)
set(TONEBEACON_AUDIO_LIBRARIES ole32 avrt)

# tonebeacon.dll stands alone: the C++ and thread runtimes linked in, so
# that it imports only KERNEL32, msvcrt and the system's audio libraries.
# Beside it: the import library libtonebeacon.dll.a and tonebeacon.def,
# the list of exports, for hosts that make their own import library.
function(tonebeacon_windows_dll target)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
    -Wl,--output-def,${CMAKE_BINARY_DIR}/tonebeacon.def)
endfunction()
