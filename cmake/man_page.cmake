# Writes the manual page of the command with help2man: the top-level help,
# then every command's own help as a section of its own.
# -DTONEBEACON=<command> -DHELP2MAN=<help2man> -DWORK=<scratch folder> -DOUT=<tonebeacon.1>
cmake_minimum_required(VERSION 3.25)

set(commands encode play check decode listen plot duration devices)
set(include "[COMMANDS]\nEach command has its own options; \\fBtonebeacon\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR prints them.\n")
foreach(command ${commands})
  execute_process(COMMAND ${TONEBEACON} ${command} --help
    RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tonebeacon ${command} --help failed (${rc}): ${err}")
  endif()
  # Plain text for roff: backslashes escaped, no line read as a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND include ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND include "
[EXIT STATUS]
.TP
0
done; every recording decoded; the band carries
.TP
1
a recording did not decode; the band does not carry
.TP
2
an argument, a file or the sound server could not be used (one line on standard error says which)

[FILES]
Bash completion: \\fIshare/bash\\-completion/completions/tonebeacon\\fR under the installation prefix.
")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/sections.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
    --name "short codes over near-ultrasonic sound"
    --section 1 --include ${WORK}/sections.h2m --output ${OUT}.part ${TONEBEACON}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc}): ${err}")
endif()
file(RENAME ${OUT}.part ${OUT})
