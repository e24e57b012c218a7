# declared_exports(<header> <out-var>): the names of the functions the
# header declares TONEBEACON_EXPORT; a header with none is an error.
function(declared_exports header out)
  file(READ ${header} text)
  # A declaration begins its line with the macro; the macro's own definitions do not.
  string(REGEX MATCHALL "\nTONEBEACON_EXPORT [^;(#]*[ *]([A-Za-z_][A-Za-z0-9_]*) *\\("
    declarations "${text}")
  set(names "")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*) *\\($" "\\1" name "${declaration}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no TONEBEACON_EXPORT declarations found in ${header}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
