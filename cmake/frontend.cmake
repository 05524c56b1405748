# Placeholder: builds no interface yet; replaced by the real UI build and embedding.
set(LUMIVAR_UI_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_ui.cpp)
file(WRITE ${LUMIVAR_UI_SOURCE} "#include \"ui/page_tree.h\"\nnamespace lumivar::ui { std::span<const EmbeddedFile> embedded_files() { return {}; } }\n")
add_custom_target(lumivar_frontend)
