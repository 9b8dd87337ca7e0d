# The project's one version (project(... VERSION)), given to every program through a generated
# header: `#include "provar_version.h"` after linking provar_version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/provar_version.h.in
               ${PROJECT_BINARY_DIR}/generated/provar_version.h @ONLY)
add_library(provar_version INTERFACE)
target_include_directories(provar_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
