# Installs the build into a fresh prefix, then builds and runs a small C host
# against it from outside the source tree: once through pkg-config and once
# through find_package(kessarin CONFIG).
# The project's one version, VERSION (CMake's project(VERSION)), is the one
# that kess --version, kessarin.pc, the CMake package, debian/changelog and
# the Python binding's pyproject.toml give.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DVERSION=...
#         -DSOURCE_DIR=... -P check_install.cmake
cmake_minimum_required(VERSION 3.20)
set(prefix "${WORK_DIR}/prefix")
set(host "${CMAKE_CURRENT_LIST_DIR}/host.c")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${ARGN}' failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# What was installed, and nothing test-only.
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(wanted include/kessarin.h share/doc/kessarin/README.md
               bin/kess bin/kessmenu
               share/man/man1/kess.1 share/man/man1/kessmenu.1
               lib/systemd/user/kess-agent.service
               lib/systemd/user/kess-agent.socket
               share/bash-completion/completions/kess
               share/zsh/site-functions/_kess
               share/fish/vendor_completions.d/kess.fish)
  if(NOT wanted IN_LIST installed)
    message(FATAL_ERROR "not installed: ${wanted}\ninstalled: ${installed}")
  endif()
endforeach()
foreach(file IN LISTS installed)
  if(file MATCHES "(test|gtest|gmock|fault)")
    message(FATAL_ERROR "test-only file installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE libraries "${prefix}/*kessarin.so")
list(LENGTH libraries library_count)
if(NOT library_count EQUAL 1)
  message(FATAL_ERROR "expected one kessarin.so, found: ${libraries}")
endif()
get_filename_component(libdir "${libraries}" DIRECTORY)
file(GLOB pc_files "${libdir}/pkgconfig/kessarin.pc")
if(NOT pc_files)
  message(FATAL_ERROR "no kessarin.pc next to ${libraries}")
endif()

# pkg-config: the flags name the library by its path.
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
function(expect_version what found)
  if(NOT found STREQUAL VERSION)
    message(FATAL_ERROR "${what} gives the version '${found}', not ${VERSION}")
  endif()
endfunction()
run(pkg-config --modversion kessarin)
string(STRIP "${run_output}" found)
expect_version(kessarin.pc "${found}")
run("${prefix}/bin/kess" --version)
string(REGEX REPLACE "^kess ([^\n]*)\n?$" "\\1" found "${run_output}")
expect_version("kess --version" "${found}")
# A native package: its version is the project's, with no Debian revision.
file(STRINGS "${SOURCE_DIR}/debian/changelog" changelog LIMIT_COUNT 1)
string(REGEX REPLACE "^kessarin \\(([^)]*)\\).*" "\\1" found "${changelog}")
expect_version(debian/changelog "${found}")
file(STRINGS "${SOURCE_DIR}/bindings/python/pyproject.toml" pyproject
     REGEX "^version = ")
string(REGEX REPLACE "^version = \"([^\"]*)\"$" "\\1" found "${pyproject}")
expect_version(bindings/python/pyproject.toml "${found}")
run(pkg-config --cflags --libs kessarin)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -pedantic -Wall -Werror ${host} ${flags}
    -Wl,-rpath,${libdir} -o "${WORK_DIR}/pkgconfig_host")
run("${WORK_DIR}/pkgconfig_host" "${WORK_DIR}/pkgconfig.kess")

# find_package(kessarin CONFIG), in a project of its own.
run(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/consumer"
    -B "${WORK_DIR}/consumer" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DHOST_SOURCE=${host}
    -DEXPECTED_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer" "${WORK_DIR}/cmake.kess")

# The Python binding, found where the interpreter looks for packages of
# this prefix: on Debian, the folders of its path below /usr/local, moved
# to the prefix (as if the prefix were /usr/local); elsewhere its purelib
# folder for the prefix. It finds the installed library from its own
# location.
if(PYTHON)
  run(${PYTHON} -c "import sys, sysconfig
found = [p.replace('/usr/local', sys.argv[1], 1) for p in sys.path
         if p.startswith('/usr/local/')]
print(':'.join(found) or sysconfig.get_path('purelib', vars={'base': sys.argv[1]}))
" "${prefix}")
  string(STRIP "${run_output}" python_path)
  set(ENV{PYTHONPATH} "${python_path}")
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  unset(ENV{KESSARIN_LIBRARY})
  run(${PYTHON} -c "import kessarin
with kessarin.Vault.create('installed') as vault:
    vault.add(kessarin.Entry(id=kessarin.generate_uuid(), title='py'))
    assert [e.title for e in vault.entries()] == ['py']
print('installed python binding: ok')")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed to a prefix; pkg-config, find_package and Python hosts ran")
