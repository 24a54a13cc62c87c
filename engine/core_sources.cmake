# Engine core: tokens, key handle, block walk.
set(VORLEN_ENGINE_CORE_SOURCES
  placeholder_core.cpp
)
list(TRANSFORM VORLEN_ENGINE_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
