# cmake -DSCDOC=scdoc -DIN=page.scd -DOUT=page.1 [-DEPOCH=seconds] -P run_scdoc.cmake
# scdoc reads standard input and writes standard output; a failure leaves no
# half-written page behind.
if(EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})  # scdoc dates the page with it
endif()
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
