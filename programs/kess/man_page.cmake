# Writes kess(1) from the help text of the built kess: `kess --help` for the
# description, then `kess COMMAND --help` for each command it lists, so the
# page says what the program says.
#   cmake -DKESS=path/to/kess -DVERSION=x.y.z -DOUTPUT=kess.1 -P man_page.cmake
cmake_minimum_required(VERSION 3.20)

function(help_of out)
  execute_process(COMMAND ${KESS} ${ARGN} --help RESULT_VARIABLE rc
                  OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${KESS} ${ARGN} --help' failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# |text| as roff that shows it as it stands: backslashes and hyphens
# escaped, and a line that would start with a control character protected.
function(as_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(top)
string(FIND "${top}" "Subcommands:\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no command list in kess --help:\n${top}")
endif()
string(SUBSTRING "${top}" ${start} -1 listing)
string(FIND "${listing}" "\n\n" end)
string(SUBSTRING "${listing}" 0 ${end} listing)
string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "${listing}")

as_roff(description "${top}")
set(page ".TH KESS 1 \"\" \"kess ${VERSION}\" \"User Commands\"
.SH NAME
kess \\- a password manager on an encrypted kessarin vault
.SH SYNOPSIS
.B kess
.I COMMAND
[\\fIARGUMENTS\\fR] [\\fIOPTIONS\\fR]
.br
.B kess \\-\\-help
|
.B \\-\\-version
.SH DESCRIPTION
.nf
${description}.fi
.SH COMMANDS
")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  help_of(help ${name})
  as_roff(help "${help}")
  string(APPEND page ".SS \"kess ${name}\"\n.nf\n${help}.fi\n")
endforeach()
string(APPEND page ".SH FILES
.TP
.I VAULT.lock
the lock file beside a vault, held by every command that changes it
.SH ENVIRONMENT
.TP
.B KESS_PASSWORD_FILE
names a file holding the master password, for the git drivers and for
shell completion of entry titles
.SH SEE ALSO
The README in the documentation folder of kessarin (share/doc/kessarin).
")
file(WRITE "${OUTPUT}" "${page}")
