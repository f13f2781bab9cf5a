# needed_of(OUT DYNAMIC): the shared objects that DYNAMIC, the output of
# `readelf -dW` on a binary, names as NEEDED, sorted.
function(needed_of out dynamic)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed_lines "${dynamic}")
  set(needed "")
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" name "${line}")
    list(APPEND needed "${name}")
  endforeach()
  list(SORT needed)
  set(${out} "${needed}" PARENT_SCOPE)
endfunction()
