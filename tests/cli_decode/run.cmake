# Drives the built `tonebeacon decode` on files made by `tonebeacon encode`
# and rewritten by sndfile_convert: results, JSON fields, exit codes, and the
# one-line errors. Arguments: -DTONEBEACON=<command> -DCONVERT=<helper>
# -DWORK=<scratch directory>.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# run(<prefix> command args...): <prefix>_out, <prefix>_err, <prefix>_rc.
function(run prefix)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
  set(${prefix}_rc "${rc}" PARENT_SCOPE)
endfunction()

function(expect_equal actual expected what)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}: got [${actual}], expected [${expected}]")
  endif()
endfunction()

function(expect_contains text part what)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${what}: [${text}] does not contain [${part}]")
  endif()
endfunction()

# Must succeed: the helpers that make the inputs.
function(make)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc
    ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not make a test input (${ARGN}): ${err}")
  endif()
endfunction()

# Inputs: beacons for 20 bits (six digits), 8 bits (a raw byte), mode 3.
make("${TONEBEACON}" encode --code 123456 --bits 20 -o beacon20.wav)
make("${TONEBEACON}" encode --code A --bits 8 -o beacon8.wav)
make("${TONEBEACON}" encode --code 123456 --bits 20 --rate 96000 --mode 3 -o beacon20m3.wav)
make("${CONVERT}" loop beacon20.wav looped.wav 1.7 12345)
make("${CONVERT}" loop beacon8.wav looped8.wav 1.0 777)
make("${CONVERT}" loop beacon20m3.wav looped_m3.wav 1.2 50000)
make("${CONVERT}" convert looped.wav looped_float.wav float)
make("${CONVERT}" convert looped.wav looped_24.wav pcm24)
make("${CONVERT}" convert looped.wav looped.flac flac)
make("${CONVERT}" noise noise.wav 48000 1.0)
make("${CONVERT}" noise noise32k.wav 32000 1.0)

# A recording of a beacon looping, from a phase other than its start, decodes
# to its code in every sample format and container.
run(text "${TONEBEACON}" decode looped.wav looped_float.wav looped_24.wav looped.flac --bits 20)
expect_equal("${text_rc}" 0 "exit code when every file decodes")
foreach(file looped.wav looped_float.wav looped_24.wav looped.flac)
  expect_contains("${text_out}" "${file}: 123456 at 0.0–1.7 s\n" "text result for ${file}")
endforeach()

# A raw-byte layout shows hex and the printable text.
run(raw "${TONEBEACON}" decode looped8.wav --bits 8)
expect_equal("${raw_rc}" 0 "exit code, 8 bits")
expect_contains("${raw_out}" "looped8.wav: 0x41 \"A\"" "8-bit result")

# JSON: one object per file with every field.
run(json "${TONEBEACON}" decode looped.flac noise.wav --bits 20 --json)
expect_equal("${json_rc}" 1 "exit code when one file does not decode")
string(REGEX MATCHALL "[^\n]+" lines "${json_out}")
list(LENGTH lines count)
expect_equal("${count}" 2 "JSON objects")
if(count EQUAL 2)
  list(GET lines 0 decoded)
  list(GET lines 1 missed)
  string(JSON v GET "${decoded}" file)
  expect_equal("${v}" "looped.flac" "file")
  string(JSON v GET "${decoded}" decoded)
  expect_equal("${v}" "ON" "decoded")
  string(JSON v GET "${decoded}" payload)
  expect_equal("${v}" "123456" "payload")
  string(JSON v GET "${decoded}" payloadHex)
  expect_equal("${v}" "313233343536" "payloadHex")
  string(JSON v TYPE "${decoded}" levelDb)
  expect_equal("${v}" "NULL" "levelDb of a decoded file")
  string(JSON v TYPE "${decoded}" speed)
  expect_equal("${v}" "NULL" "speed without --doppler")
  string(JSON v GET "${decoded}" sampleRate)
  expect_equal("${v}" "48000" "sampleRate")
  string(JSON v GET "${decoded}" channels)
  expect_equal("${v}" "2" "channels")
  string(JSON v GET "${decoded}" result)
  expect_equal("${v}" "0" "result")
  string(JSON v LENGTH "${decoded}" beacons)
  expect_equal("${v}" "1" "beacons heard")
  string(JSON v GET "${decoded}" beacons 0 payload)
  expect_equal("${v}" "123456" "the beacon's payload")
  string(JSON v GET "${decoded}" beacons 0 from)
  expect_equal("${v}" "0.0" "the beacon heard from the start")
  string(JSON v GET "${decoded}" beacons 0 to)
  expect_equal("${v}" "1.7" "the beacon heard to the end")

  string(JSON v GET "${missed}" decoded)
  expect_equal("${v}" "OFF" "noise decoded")
  string(JSON v TYPE "${missed}" payload)
  expect_equal("${v}" "NULL" "payload of noise")
  string(JSON v TYPE "${missed}" levelDb)
  expect_equal("${v}" "NUMBER" "levelDb of noise")
  string(JSON v LENGTH "${missed}" beacons)
  expect_equal("${v}" "0" "no beacons in noise")
  string(JSON v GET "${missed}" levelDb)
  if(NOT v LESS 0 OR NOT v GREATER -60)
    message(SEND_ERROR "levelDb of noise at -24 dBFS: ${v}")
  endif()
endif()

# --doppler reports a speed; mode 3 beacons decode with --mode 3.
run(doppler "${TONEBEACON}" decode looped_m3.wav --bits 20 --mode 3 --doppler --json)
expect_equal("${doppler_rc}" 0 "exit code, mode 3 with --doppler")
string(JSON v ERROR_VARIABLE jsonError TYPE "${doppler_out}" speed)
expect_equal("${v}" "NUMBER" "speed with --doppler")
string(JSON v ERROR_VARIABLE jsonError GET "${doppler_out}" payload)
expect_equal("${v}" "123456" "mode 3 payload")

# Errors: one line naming the argument or the file's problem, exit 2.
run(rate "${TONEBEACON}" decode noise32k.wav --bits 20)
expect_equal("${rate_rc}" 2 "exit code, 32000 Hz")
expect_equal("${rate_err}"
  "tonebeacon: noise32k.wav: 32000 Hz is too low for the beacon's tones, 18 to 19.7 kHz need at least 40000 Hz; send in an audible mode (--mode 4) for such recordings\n"
  "unsupported rate")
expect_equal("${rate_out}" "" "nothing on stdout for an unusable file")

run(mode3 "${TONEBEACON}" decode looped.wav --bits 20 --mode 3)
expect_equal("${mode3_rc}" 2 "exit code, mode 3 at 48000 Hz")

run(bits "${TONEBEACON}" decode looped.wav --bits 12)
expect_equal("${bits_rc}" 2 "exit code, --bits 12")
expect_contains("${bits_err}" "--bits 12 is not supported; use 8, 16, 20, 24, 27, 32, 37 or 64"
  "--bits 12 message")
run(mode "${TONEBEACON}" decode looped.wav --bits 20 --mode 7)
expect_equal("${mode_rc}" 2 "exit code, --mode 7")
expect_contains("${mode_err}" "--mode 7" "--mode 7 message")

run(missing "${TONEBEACON}" decode no-such-file.wav looped.wav --bits 20)
expect_equal("${missing_rc}" 2 "exit code, a missing file among good ones")
expect_contains("${missing_err}" "no-such-file.wav" "missing file named")
expect_contains("${missing_out}" "looped.wav: 123456" "the other file still decoded")

# Without settings: every length and mode searched, each beacon with its
# length and mode; a narrowed search that hears nothing names the beacon's
# settings (text, standard error and JSON).
make("${TONEBEACON}" encode --code AB --bits 16 --mode 1 -o beacon16m1.wav)
make("${CONVERT}" loop beacon16m1.wav looped16m1.wav 1.3 2000)
run(any "${TONEBEACON}" decode looped.wav looped16m1.wav looped_m3.wav)
expect_equal("${any_rc}" 0 "exit code of the search without settings")
expect_contains("${any_out}" "looped.wav: 123456 at 0.0–1.7 s (20 bits, mode 0)\n" "20 bits found")
expect_contains("${any_out}" "looped16m1.wav: 0x4142 \"AB\" at 0.0–1.3 s (16 bits, mode 1)\n"
  "16 bits in mode 1 found")
expect_contains("${any_out}" "looped_m3.wav: 123456 at 0.0–1.2 s (20 bits, mode 3)\n"
  "the high band found at 96000 Hz")
run(anyjson "${TONEBEACON}" decode looped16m1.wav --json)
string(JSON v GET "${anyjson_out}" beacons 0 bits)
expect_equal("${v}" 16 "JSON bits")
string(JSON v GET "${anyjson_out}" beacons 0 mode)
expect_equal("${v}" 1 "JSON mode")
run(mode1 "${TONEBEACON}" decode looped16m1.wav --mode 1)
expect_contains("${mode1_out}" "(16 bits, mode 1)" "--mode alone searches every length")
run(wrong "${TONEBEACON}" decode looped16m1.wav --bits 20 --mode 1)
expect_equal("${wrong_rc}" 1 "exit code of the wrong length")
expect_contains("${wrong_out}" "heard a 16-bit beacon in mode 1; you asked for 20 bits" "wrong length")
expect_contains("${wrong_err}" "heard a 16-bit beacon in mode 1; you asked for 20 bits"
  "wrong length on standard error")
run(wrongmode "${TONEBEACON}" decode looped16m1.wav --bits 16 --json)
string(JSON v GET "${wrongmode_out}" diagnosis)
expect_equal("${v}" "heard a 16-bit beacon in mode 1; you asked for mode 0" "wrong mode in JSON")
run(noisy "${TONEBEACON}" decode noise.wav --bits 20 --json)
string(JSON v GET "${noisy_out}" diagnosis)
expect_equal("${v}" "" "noise: no diagnosis")
run(anynoise "${TONEBEACON}" decode noise.wav noise32k.wav)
expect_equal("${anynoise_rc}" 1 "noise holds nothing at any setting")
expect_contains("${anynoise_out}" "noise.wav: not decoded, level" "noise without settings")
