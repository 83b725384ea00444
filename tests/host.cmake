# Tests of host.
