# The standalone fake service, started by the test of its own program.
add_dependencies(test_backend qv-fake-service)
