# The git revision of the source tree: "unknown" when the tree is not a git checkout of its own
# (a tarball, even one unpacked inside some other checkout) or git is missing.
#
# include() it for tessel_git_revision(), or run it as a script at build time:
#   cmake -DSOURCE_DIR=<tree> -DOUT=<file.cpp> -P build_revision.cmake
# writes OUT with build_revision() returning that revision, leaving the file alone when its
# text is already right so that nothing depending on it is rebuilt.

function(tessel_git_revision out_var source_dir)
  set(revision "unknown")
  execute_process(COMMAND git -C "${source_dir}" rev-parse --show-toplevel --short=12 HEAD
                  OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND lines MATCHES "^([^\n]+)\n([0-9a-f]+)$")
    set(top "${CMAKE_MATCH_1}")
    set(hash "${CMAKE_MATCH_2}")
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${source_dir}" source)
    if(top STREQUAL source)
      set(revision "${hash}")
    endif()
  endif()
  set(${out_var} "${revision}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  tessel_git_revision(revision "${SOURCE_DIR}")
  string(CONCAT text "// Written at build time from the source tree's git revision.\n"
                     "#include \"tessel/core/args.hpp\"\n\n"
                     "const char* tessel::build_revision() {\n"
                     "    return \"${revision}\";\n"
                     "}\n")
  set(old "")
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
  endif()
endif()
