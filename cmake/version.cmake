# Writes the version header: "<project version>", plus "+<commit>" when the
# source is a git checkout (with "-dirty" for uncommitted changes). Run at
# configure time and again at every build (cmake -P), so the commit is never
# that of an older configure; configure_file leaves an unchanged header alone,
# so nothing recompiles unless the text changed.
#
# Inputs: TXG_SOURCE_DIR, TXG_PROJECT_VERSION, TXG_VERSION_IN, TXG_VERSION_OUT.
set(TXG_VERSION_TEXT ${TXG_PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${TXG_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=12
                  WORKING_DIRECTORY ${TXG_SOURCE_DIR}
                  OUTPUT_VARIABLE TXG_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(TXG_COMMIT)
    set(TXG_VERSION_TEXT "${TXG_PROJECT_VERSION}+${TXG_COMMIT}")
  endif()
endif()
configure_file(${TXG_VERSION_IN} ${TXG_VERSION_OUT} @ONLY)
