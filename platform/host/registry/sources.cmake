# Sources of the host registry (tree and rules, handles and access, text format).
set(VORLEN_HOST_REGISTRY_SOURCES
  registry_tree.cpp
  registry_child_index.cpp
  registry_handles.cpp
  registry_api.cpp
  registry_control.cpp
  registry_text_reader.cpp
  registry_text_writer.cpp
  registry_text_diff.cpp
)
list(TRANSFORM VORLEN_HOST_REGISTRY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
