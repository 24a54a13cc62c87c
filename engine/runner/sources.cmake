# The script runner: tokens, expansion, block walk, key handle, values.
set(VORLEN_ENGINE_RUNNER_SOURCES
  key_handle.cpp
  script_buffer.cpp
  script_expansion.cpp
  script_tables.cpp
  script_tokens.cpp
  script_values.cpp
  script_walk.cpp
)
list(TRANSFORM VORLEN_ENGINE_RUNNER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
