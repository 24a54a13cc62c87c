# Registrar: substitutions, script buffer, expansion, script texts and resources.
set(VORLEN_ENGINE_REGISTRAR_SOURCES
)
list(TRANSFORM VORLEN_ENGINE_REGISTRAR_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
