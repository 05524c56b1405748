# Builds the interface (frontend/, Vite) and turns frontend/dist into a generated C++ source that
# embeds every file, so the executable needs no files beside it.
#
# Defines LUMIVAR_UI_SOURCE (the generated .cpp, which defines lumivar::ui::embedded_files()) and
# the target lumivar_frontend, which brings that source up to date.

find_program(LUMIVAR_NPM npm REQUIRED)

set(LUMIVAR_UI_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(LUMIVAR_UI_DIST ${LUMIVAR_UI_DIR}/dist)
set(LUMIVAR_UI_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_ui.cpp)

# Everything the Vite build reads. CONFIGURE_DEPENDS re-globs on every build, so a new or removed
# file also triggers the UI build and a stale dist is never embedded.
file(GLOB_RECURSE lumivar_ui_inputs CONFIGURE_DEPENDS
  ${LUMIVAR_UI_DIR}/src/*
  ${LUMIVAR_UI_DIR}/public/*)
file(GLOB lumivar_ui_config CONFIGURE_DEPENDS
  ${LUMIVAR_UI_DIR}/index.html
  ${LUMIVAR_UI_DIR}/package.json
  ${LUMIVAR_UI_DIR}/package-lock.json
  ${LUMIVAR_UI_DIR}/vite.config.*)
list(APPEND lumivar_ui_inputs ${lumivar_ui_config})

# One command for both steps: a failing UI build fails the C++ build, and the generator only
# rewrites the source when the embedded files changed, so unchanged UI means no recompilation.
# dist is shared by all build directories of this tree; each one rebuilds it when its own copy of
# the generated source is older than the UI sources, so building them one after another is safe
# (concurrent builds of several directories would race on dist).
add_custom_command(
  OUTPUT ${LUMIVAR_UI_SOURCE}
  BYPRODUCTS ${LUMIVAR_UI_DIST}/index.html
  COMMAND ${LUMIVAR_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -DDIST=${LUMIVAR_UI_DIST} -DOUTPUT=${LUMIVAR_UI_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake
  DEPENDS ${lumivar_ui_inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake
  WORKING_DIRECTORY ${LUMIVAR_UI_DIR}
  COMMENT "Building the interface (frontend/dist) and embedding it"
  VERBATIM)

add_custom_target(lumivar_frontend DEPENDS ${LUMIVAR_UI_SOURCE})
