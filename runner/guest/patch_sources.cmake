# Copies FILES from SOURCE to DESTINATION and applies PATCHES in order.
file(REMOVE_RECURSE ${DESTINATION})
file(MAKE_DIRECTORY ${DESTINATION})
foreach(f ${FILES})
  file(COPY ${SOURCE}/${f} DESTINATION ${DESTINATION})
endforeach()
foreach(p ${PATCHES})
  execute_process(COMMAND ${PATCH_PROGRAM} --forward --quiet -p1 -d ${DESTINATION} -i ${p}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${p} does not apply to the QuickJS sources")
  endif()
endforeach()
# The copies' times are the source's: make them newer than this rule's inputs.
foreach(f ${FILES})
  file(TOUCH_NOCREATE ${DESTINATION}/${f})
endforeach()
