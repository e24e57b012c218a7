# Fuzz targets: tests/fuzz/<name>_fuzz.cpp, each defining LLVMFuzzerTestOneInput.
# Each is linked with the seeded driver and run for a short fixed number of
# inputs as part of the suite (under ASan + UBSan in the sanitizer build).
file(GLOB TONEBEACON_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${TONEBEACON_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/driver.cpp)
  target_link_libraries(${name} PRIVATE tonebeacon_core)
  if(TONEBEACON_SANITIZE)
    set(runs 300)
  else()
    set(runs 1000)
  endif()
  set(inputs "")
  if(name STREQUAL "sound_file_fuzz")
    # The command's reader, over seeds ffmpeg makes in the build, each also
    # mutated.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cli/sound_file.cpp)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE PkgConfig::AVFORMAT PkgConfig::AVCODEC PkgConfig::AVUTIL)
    set(seeds_dir ${CMAKE_CURRENT_BINARY_DIR}/sound_seeds)
    set(seeds "")
    foreach(seed seed.webm seed.mp4 seed.m4a seed.mkv seed.ogg seed.mov seed.wav)
      list(APPEND seeds ${seeds_dir}/${seed})
    endforeach()
    add_custom_command(OUTPUT ${seeds}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/sound_seeds.sh ${seeds_dir}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/sound_seeds.sh
      COMMENT "Making the sound-file fuzz seeds with ffmpeg")
    add_custom_target(sound_seeds ALL DEPENDS ${seeds})
    add_dependencies(${name} sound_seeds)
    if(TONEBEACON_SANITIZE)
      set(inputs -mutations=300 ${seeds})
    else()
      set(inputs -mutations=1000 ${seeds})
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name} -runs=${runs} ${inputs})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endforeach()
