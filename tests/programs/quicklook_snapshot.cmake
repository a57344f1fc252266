# Runs skyvane-quicklook --snapshot on one file and checks its exit status and picture.
#   cmake -DPROGRAM=... -DINPUT=... -DOUTPUT=... -DEXPECT_EXIT=0|1 -P quicklook_snapshot.cmake
if(NOT EXISTS "${INPUT}")
  message("SKIPPED: ${INPUT} is not here")
  return()
endif()
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${PROGRAM}" --size 800x600 --snapshot "${OUTPUT}" "${INPUT}"
                RESULT_VARIABLE status ERROR_VARIABLE errors TIMEOUT 600)  # only a hang comes near it
if(NOT status STREQUAL "${EXPECT_EXIT}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_EXIT}\n${errors}")
endif()
if(NOT EXISTS "${OUTPUT}")
  message(FATAL_ERROR "no snapshot was written\n${errors}")
endif()
file(READ "${OUTPUT}" signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "the snapshot is not a PNG file")
endif()
# The PNG header's width and height: the window's size.
file(READ "${OUTPUT}" geometry OFFSET 16 LIMIT 8 HEX)
if(NOT geometry STREQUAL "0000032000000258")
  message(FATAL_ERROR "the snapshot is not 800 x 600 (${geometry})")
endif()
message("snapshot of ${INPUT}: ${OUTPUT}")
