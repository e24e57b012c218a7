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
  # The en dash of the bands as roff's own glyph: the page reads the same in
  # any locale, whatever help2man's own encoding.
  string(REPLACE "–" "\\(en" help "${help}")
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

[ENVIRONMENT]
.TP
.B TONEBEACON_THREADS
The most threads the decoding may use, the calling one included (1 keeps it on one
thread); \\fB\\-\\-threads\\fR of \\fBdecode\\fR and \\fBlisten\\fR sets the same limit.
By default one per core, at most 16.
.TP
.B TMPDIR
Where \\fBencode \\-o \\-\\fR and \\fBdecode \\-\\fR keep their temporary files
(default \\fI/tmp\\fR).
.TP
.B PULSE_SERVER
The sound server \\fBplay\\fR, \\fBcheck\\fR, \\fBlisten\\fR and \\fBdevices\\fR talk to (PulseAudio,
or PipeWire through pipewire\\-pulse); by default the user's own.
.TP
.B PULSE_SINK
The output \\fBplay\\fR and \\fBcheck\\fR use when \\fB\\-\\-device\\fR is not given.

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
# The examples of the top-level help, one paragraph each (help2man runs
# them together into one).
file(READ ${OUT}.part page)
string(FIND "${page}" ".SH EXAMPLES\n.IP\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "help2man wrote no EXAMPLES section")
endif()
string(SUBSTRING "${page}" 0 ${at} before)
set(head ".SH EXAMPLES\n.IP\n")
string(LENGTH "${head}" skip)
math(EXPR at "${at} + ${skip}")
string(SUBSTRING "${page}" ${at} -1 examples)
string(FIND "${examples}" "\n.PP\n" end)
string(SUBSTRING "${examples}" 0 ${end} lines)
string(SUBSTRING "${examples}" ${end} -1 after)
string(REPLACE "\n" "\n.IP\n" lines "${lines}")
file(WRITE ${OUT}.part "${before}${head}${lines}${after}")
file(RENAME ${OUT}.part ${OUT})
