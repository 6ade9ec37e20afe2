# The JUCE modules the control panel uses, compiled once into one static
# library that the application, its tests and its benchmark share. The
# settings are build-wide: every user of muvx_juce compiles with the same ones.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

add_library(muvx_juce STATIC)
target_link_libraries(muvx_juce
    PRIVATE juce::juce_gui_basics
    PUBLIC juce::juce_recommended_config_flags juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_definitions(muvx_juce
    PUBLIC
        JUCE_STANDALONE_APPLICATION=1
        # No web view, no network: the panel shows neither.
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        # Progress windows, alert boxes and file choosers are modal.
        JUCE_MODAL_LOOPS_PERMITTED=1
    INTERFACE $<TARGET_PROPERTY:muvx_juce,COMPILE_DEFINITIONS>)
target_include_directories(muvx_juce INTERFACE $<TARGET_PROPERTY:muvx_juce,INCLUDE_DIRECTORIES>)
# JUCE's own sources are not held to the project's warning flags.
target_compile_options(muvx_juce PRIVATE -w)
