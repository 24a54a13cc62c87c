# Engine core: tokens, key handle, block walk.
set(VORLEN_ENGINE_CORE_SOURCES
  key_handle.cpp
  script_tables.cpp
  script_tokens.cpp
  script_values.cpp
  script_walk.cpp
)
list(TRANSFORM VORLEN_ENGINE_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
