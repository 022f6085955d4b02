# Included by the checks' case tables (cmake -P): each case is a one-file tree the checker
# named by `checker` looks at on its own, in the folder `scratch`.
set(failed FALSE)

# check_case(FILE CONTENT SHOWN VERDICT): FILE (below the tree) holding CONTENT is "ok" or
# "refused"; SHOWN names the case in a failure.
function(check_case file content shown verdict)
  file(REMOVE_RECURSE ${scratch})
  file(WRITE ${scratch}/${file} "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${scratch} -P ${checker}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(verdict STREQUAL "ok" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${file}: ${shown} was refused")
    set(failed TRUE PARENT_SCOPE)
  elseif(verdict STREQUAL "refused" AND rc EQUAL 0)
    message(SEND_ERROR "${file}: ${shown} was let through")
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()
