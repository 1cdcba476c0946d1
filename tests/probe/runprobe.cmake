# Runs smprobe over one script and compares its output and exit status
# with the expected ones: the output with SCRIPT's .out file, the status
# with the script's first line when it reads "# exit N" (else 0).
#   cmake -DPROBE=... -DSCRIPT=... -P runprobe.cmake
get_filename_component(dir ${SCRIPT} DIRECTORY)
get_filename_component(name ${SCRIPT} NAME_WE)
set(expected_file ${dir}/${name}.out)
# Without the tool's own variables a caller may have left set: a DUZ naming
# a folder that is gone ends the probe at its first message.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DUZ --unset=DUZDB --unset=DAKPATH
    --unset=DAKMSGS --unset=DSLOGDIR --unset=DAKSTARTUP --unset=BINPATHX ${PROBE} ${SCRIPT}
  WORKING_DIRECTORY ${dir}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(STRINGS ${SCRIPT} first LIMIT_COUNT 1)
set(want_rc 0)
if(first MATCHES "^# exit ([0-9]+)")
  set(want_rc ${CMAKE_MATCH_1})
endif()
file(READ ${expected_file} want)
if(NOT out STREQUAL want)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.actual "${out}")
  execute_process(COMMAND diff -u ${expected_file} ${CMAKE_CURRENT_BINARY_DIR}/${name}.actual
    OUTPUT_VARIABLE d)
  message(FATAL_ERROR "output of ${name} differs (stderr: ${err}):\n${d}")
endif()
if(NOT rc STREQUAL want_rc)
  message(FATAL_ERROR "${name} exited ${rc}, expected ${want_rc} (stderr: ${err})")
endif()
