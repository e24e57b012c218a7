# The results program the Windows build's tests compare with (tests/windows).
add_executable(tonebeacon_identity ${CMAKE_CURRENT_SOURCE_DIR}/windows/identity.c)
target_link_libraries(tonebeacon_identity PRIVATE tonebeacon tonebeacon_warnings)
# Linked as the C++ library it uses is (the sanitizers' C++ runtime with it).
set_target_properties(tonebeacon_identity PROPERTIES LINKER_LANGUAGE CXX)
