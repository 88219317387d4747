# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Runs the benchmark driver in its quick mode and checks that it finished and printed a full
# table: the header and one row per scenario and program, and the targets section. Speed
# figures are not looked at.

execute_process(
  COMMAND ${DRIVER} ${ARGUMENTS} --quick
  RESULT_VARIABLE status
  OUTPUT_VARIABLE table
  ERROR_VARIABLE progress)
message("${table}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "bench_driver --quick failed (${status}):\n${progress}")
endif()
if(NOT table MATCHES "\\| scenario \\| program \\| input \\| wall/run \\| MiB/s \\|")
  message(FATAL_ERROR "no table header in the output")
endif()
foreach(scenario "\\(a\\) file" "\\(b\\) pipes" "\\(c\\) 100-byte lines" "\\(d\\) start-up"
                 "\\(e\\) growth 64 KiB" "\\(e\\) growth 1 MiB")
  foreach(program dualsink reference)
    # A row: scenario, program, then nine more filled cells.
    if(NOT table MATCHES "\n\\| ${scenario} \\| ${program} \\|( [^|\n]+ \\|)(( [^|\n]+ \\|)+)\n")
      message(FATAL_ERROR "no row for ${scenario} / ${program}")
    endif()
  endforeach()
endforeach()
if(NOT table MATCHES "\nTargets:\n")
  message(FATAL_ERROR "no targets section in the output")
endif()
