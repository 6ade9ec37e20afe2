# cmake -DBUNDLE=<build-tree MUV X.app> [-DROOT=<machine root>] -P InstallBundle.cmake
# Copies the bundle's resources to /Applications/MUV X.app in the machine
# root, found as the platform finds it.
if(NOT ROOT)
    if(DEFINED ENV{MUVX_MACHINE_ROOT} AND NOT "$ENV{MUVX_MACHINE_ROOT}" STREQUAL "")
        set(ROOT "$ENV{MUVX_MACHINE_ROOT}")
    elseif(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
        set(ROOT "$ENV{XDG_DATA_HOME}/muvx/machine")
    else()
        set(ROOT "$ENV{HOME}/.local/share/muvx/machine")
    endif()
endif()
file(COPY "${BUNDLE}/Contents/Resources" DESTINATION "${ROOT}/Applications/MUV X.app/Contents")
