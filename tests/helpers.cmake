# Tests of helpers.
