# Sources of the host registry (tree and rules, handles and access, text format).
set(VORLEN_HOST_REGISTRY_SOURCES
)
list(TRANSFORM VORLEN_HOST_REGISTRY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
