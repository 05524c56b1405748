# Checks that the build's module graph is the one the code has: every module (src/<name>/, the
# library lv_<name>) links exactly the modules whose headers its sources include, and the program
# (the files at the top of src/) likewise.
#
#   cmake -DSOURCE_DIR=<src> -DGRAPH=<build>/module_graph.txt -P check_module_graph.cmake
#
# GRAPH is written when the build is configured (src/CMakeLists.txt): one line per target,
# "<target>: <linked target>;<linked target>;...". Exits with an error listing every difference.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT GRAPH)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src> -DGRAPH=<module_graph.txt> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

# The modules: every folder of src/ that holds sources.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(modules)
foreach(entry ${entries})
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry})
    list(APPEND modules ${entry})
  endif()
endforeach()

# The declared graph.
file(STRINGS ${GRAPH} graph_lines)
foreach(line ${graph_lines})
  if(line MATCHES "^([^:]+): ?(.*)$")
    set(links_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    set(declared_${CMAKE_MATCH_1} TRUE)
  endif()
endforeach()

# The modules each target's sources include: "<module>/..." in a quoted #include.
# shell/gtk/ is the loadable window module (lumivar_gtk), which links no module: it resolves the
# program's functions at load time.
function(included_modules out owner files)
  set(found)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^/\"]+/")
    foreach(include ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^/\"]+)/.*$" "\\1" used "${include}")
      if(NOT used STREQUAL owner AND used IN_LIST modules)
        list(APPEND found ${used})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        set_property(GLOBAL APPEND PROPERTY first_use_${owner}_${used} ${shown})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(problems)
function(compare target owner files)
  if(NOT declared_${target})
    list(APPEND problems "${target}: not in the build's graph")
    set(problems ${problems} PARENT_SCOPE)
    return()
  endif()
  included_modules(used "${owner}" "${files}")
  set(linked)
  foreach(dep ${links_${target}})
    if(dep MATCHES "^lv_(.+)$" AND CMAKE_MATCH_1 IN_LIST modules)
      list(APPEND linked ${CMAKE_MATCH_1})
    endif()
  endforeach()
  foreach(module ${used})
    if(NOT module IN_LIST linked)
      get_property(where GLOBAL PROPERTY first_use_${owner}_${module})
      list(GET where 0 where)
      list(APPEND problems "${target} does not link lv_${module}, yet ${where} includes it")
    endif()
  endforeach()
  foreach(module ${linked})
    if(NOT module IN_LIST used)
      list(APPEND problems "${target} links lv_${module}, which none of its sources includes")
    endif()
  endforeach()
  set(problems ${problems} PARENT_SCOPE)
endfunction()

foreach(module ${modules})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${module}/*.h ${SOURCE_DIR}/${module}/*.cpp)
  list(FILTER files EXCLUDE REGEX "/shell/gtk/")
  if(files)
    compare(lv_${module} ${module} "${files}")
  endif()
endforeach()
file(GLOB program_files ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
compare(lumivar "" "${program_files}")

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "The module graph differs from the includes:\n  ${text}")
endif()
list(LENGTH modules count)
message(STATUS "module graph: ${count} modules and the program link what they include")
