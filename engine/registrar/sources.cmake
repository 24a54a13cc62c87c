# The registrar: substitutions, running script texts, scripts from module resources.
set(VORLEN_ENGINE_REGISTRAR_SOURCES
  registrar.cpp
  resource_script.cpp
  substitution_table.cpp
)
list(TRANSFORM VORLEN_ENGINE_REGISTRAR_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
