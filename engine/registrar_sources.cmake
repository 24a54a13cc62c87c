# Registrar: substitutions, script buffer, expansion, script texts and resources.
set(VORLEN_ENGINE_REGISTRAR_SOURCES
  registrar.cpp
  script_buffer.cpp
  script_expansion.cpp
  substitution_table.cpp
)
list(TRANSFORM VORLEN_ENGINE_REGISTRAR_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
