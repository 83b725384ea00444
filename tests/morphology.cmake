# Tests of morphology.
