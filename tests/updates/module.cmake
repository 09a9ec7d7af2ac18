# The package script packs the installed tree of this build, both programs.
add_dependencies(test_updates quillovox)
